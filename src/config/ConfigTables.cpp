// Fixed lists: the accepted configuration keys (in matching order), the skin
// pictures read from the archive, and every language key the program asks for.
#include "config/Config.h"

namespace kestrun {

// The configuration names that count as known, held in one list built on the first call and then
// shared. Each name ends with its colon and holds no other colon, so no name can be the start of
// another: "Web:" does not match a line that begins "WebParam:". The names do overlap at their
// ends, though: "QQ:" also ends "SupporterQQ:" and "ShowServeQQ:", so a name has to be compared
// from its first character and not searched for inside a text.
const std::vector<std::string>& Config::KnownConfigKeys() {
  // Adjacent string literals join in C++, so a comma lost between two names compiles without error
  // and turns "Link4:" and "Link5:" into the single name "Link4:Link5:". "Company:" and
  // "LocalName:" matter beyond display: Settings::DefaultPath builds the settings folder from
  // these two values, so a change to either makes the program look for its stored values in
  // another place.
  static const std::vector<std::string> k = {
      "QQ:", "Web:", "ProDown:", "ProName:", "WebParam:", "Company:", "SoftCreater:", "SingleRunStr:",
      "SaveDir:", "Splash:", "ParseFileSys:", "ShowProInfo:", "ShowAllFile:", "ClassifyFile:", "SetParam:",
      "MustScanEnd:", "VideoSampleSize:", "VideoSample01:", "VideoSample02:", "VideoSample20:",
      "MtsFragRecovery:", "MovFragRecovery:", "Advert:", "ShowUsbDev:", "NormalName:", "LocalName:",
      "ShowDev:", "NewMenu:", "Android:", "Iphone:", "VideoHelp:", "HelpSoft:", "HelpParam:", "HelpDeep:",
      "HelpDelete:", "HelpFormat:", "HelpUsbDev:", "HelpRecycle:", "HelpPartLost:", "HelpFileSel:",
      "SoftDown:", "NeedUpdate:", "MustUpdate:", "cmf:", "tmp:", "Link1:", "Link2:", "Link3:", "Link4:",
      "Link5:", "ShowLoadImage:", "ShowSaveSet:", "ShowServeQQ:", "SureQuit:", "ServerMail:", "SupporterQQ:",
      "SupporterTelePhone:", "SupporterMobilePhone:", "HandDetail:",
  };
  // The caller gets a reference to the shared list, not a copy. It stays valid until static
  // objects are destroyed at program exit.
  return k;
}

// Entry names as they stand in the archive, folder included and with "/" as separator.
// MemoryZip::Read ignores case but no other difference, so a name changed here needs the same
// change in the archive; otherwise Read gives nullopt for it. That holds for the folder
// "OldMianBtn" too, whose spelling is part of the name.
const std::vector<std::string>& Config::SkinImageNames() {
  // The first entry, "/", has neither a folder nor a file name, unlike the rest. The variants of
  // one picture do not come in a fixed order: "DelFileRecovery" runs Normal, Down, Up, but
  // "PartFileRecovery" runs Down, Normal, Up. Pick a picture by its full name, not by its offset
  // from a neighbour. The extension belongs to the name as well: the .png entries are all under
  // "Dev/", but that folder also has .bmp entries.
  static const std::vector<std::string> k = {
      "/", "Dlg/MainDlg.bmp", "Dlg/DlgCorner.bmp", "Dlg/ChildDlg.bmp", "Dlg/MaxNormal.bmp", "Dlg/MaxDown.bmp",
      "Dlg/MaxMove.bmp", "Dlg/CloseNormal.bmp", "Dlg/CloseDown.bmp", "Dlg/CloseMove.bmp", "Dlg/MinNormal.bmp",
      "Dlg/MinDown.bmp", "Dlg/MinMove.bmp", "OldMianBtn/DelFileRecoveryNormal.bmp",
      "OldMianBtn/DelFileRecoveryDown.bmp", "OldMianBtn/DelFileRecoveryUp.bmp",
      "OldMianBtn/PartFileRecoveryDown.bmp", "OldMianBtn/PartFileRecoveryNormal.bmp",
      "OldMianBtn/PartFileRecoveryUp.bmp", "OldMianBtn/DiskFileRecoveryDown.bmp",
      "OldMianBtn/DiskFileRecoveryNormal.bmp", "OldMianBtn/DiskFileRecoveryUp.bmp",
      "OldMianBtn/SoftHelpDown.bmp", "OldMianBtn/SoftHelpUp.bmp", "OldMianBtn/SoftHelpNormal.bmp",
      "NewMainBtn/NewAllRecoveryN.bmp", "NewMainBtn/NewAllRecoveryD.bmp", "NewMainBtn/NewDelRecoveryN.bmp",
      "NewMainBtn/NewDelRecoveryD.bmp", "NewMainBtn/NewFormatRecoveryN.bmp",
      "NewMainBtn/NewFormatRecoveryD.bmp", "NewMainBtn/NewUsbRecoveryN.bmp", "NewMainBtn/NewUsbRecoveryD.bmp",
      "NewMainBtn/NewRecycleRecoveryN.bmp", "NewMainBtn/NewRecycleRecoveryD.bmp",
      "NewMainBtn/NewDiskRecoveryN.bmp", "NewMainBtn/NewDiskRecoveryD.bmp", "NewMainBtn/VideoN.bmp",
      "NewMainBtn/VideoD.bmp", "NewMainBtn/NasN.bmp", "NewMainBtn/NasD.bmp", "NewMainBtn/SysFailedN.bmp",
      "NewMainBtn/SysFailedD.bmp", "NewMainBtn/DevImageN.bmp", "NewMainBtn/DevImageD.bmp",
      "NewMainBtn/DeepRecoveryN.bmp", "NewMainBtn/DeepRecoveryD.bmp", "NewMainBtn/FileRecoveryN.bmp",
      "NewMainBtn/FileRecoveryD.bmp", "NewMainBtn/Process01.bmp", "NewMainBtn/Process02.bmp",
      "NewMainBtn/Process03.bmp", "Btn/TabBtnNormal.bmp", "Btn/TabBtnOver.bmp", "Btn/TabBtnDown.bmp",
      "Btn/BtnNormal_tutorial.bmp", "Btn/BtnOver_tutorial.bmp", "Btn/BtnDown_tutorial.bmp",
      "Other/Splash.bmp", "Dev/USB.png", "Dev/PartIco.png", "Dev/PartSpace.png", "Dev/DiskIco.png",
      "Dev/LoadScanSaveIco.png", "Dev/LoadImgIco.png", "Dev/SetScanLocalIco.png", "Dev/SetScanDesktopIco.png",
      "Dev/SetScanRecycleIco.png", "Dev/DevNormal.bmp", "Dev/DevOver.bmp", "Dev/DevSel.bmp",
      "Dev/PartSize.bmp", "Dev/PartUse.bmp", "Dev/ShowDev.bmp", "Dev/ShowDevBtnLeft.bmp",
      "Dev/ShowDevBtnRight.bmp", "Other/HelpVideoLinkN.bmp", "Other/HelpVideoLinkU.bmp",
      "Other/HelpVideoLinkD.bmp", "Other/QQN.bmp", "Other/QQU.bmp", "Other/QQD.bmp",
      "Other/BeginRecoveryN.bmp", "Other/BeginRecoveryU.bmp", "Other/BeginRecoveryD.bmp",
      "Other/HelpVideoBtnN.bmp", "Other/HelpVideoBtnU.bmp", "Other/HelpVideoBtnD.bmp", "Other/ExpertN.bmp",
      "Other/ExpertU.bmp", "Other/ExpertD.bmp", "Other/LoadImgN.bmp", "Other/LoadImgU.bmp",
      "Other/LoadImgD.bmp", "Other/RefreshN.bmp", "Other/RefreshU.bmp", "Other/RefreshD.bmp",
      "Other/BackN.bmp", "Other/BackU.bmp", "Other/BackD.bmp", "Other/ScanN.bmp", "Other/ScanU.bmp",
      "Other/ScanD.bmp", "Other/PauseScanN.bmp", "Other/PauseScanU.bmp", "Other/PauseScanD.bmp",
      "Other/SaveScanN.bmp", "Other/SaveScanU.bmp", "Other/SaveScanD.bmp", "Other/HelpN.bmp",
      "Other/HelpU.bmp", "Other/HelpD.bmp", "Other/RecoveryN.bmp", "Other/RecoveryU.bmp",
      "Other/RecoveryD.bmp", "Other/FileDlgBg.bmp",
      // The menu title-bar button, the mode description panel and the scan
      // panel's animation strip.
      "Dlg/MenuNormal.bmp", "Dlg/MenuMove.bmp", "Dlg/MenuDown.bmp", "Other/DescBg.bmp", "Other/ScanAnim.bmp",
  };
  // The list is const and built once, so references and iterators into it stay usable between
  // calls.
  return k;
}

// Names of the interface texts, written without the trailing colon that the configuration names
// carry. A KeyTable lookup evens this out, since NormaliseKey turns "SureQuit" into "surequit:".
// Case is lost on the way, so two names that differ only in case would share one table entry.
const std::vector<std::string>& Config::LanguageKeys() {
  // "SureQuit", "ServerMail", "SoftCreater" and "VideoHelp" are configuration names as well. After
  // normalising they are the same key in both lists, and only the separate config_ and language_
  // tables of Config keep the two values apart; merging those tables would let one overwrite the
  // other.
  static const std::vector<std::string> k = {
      "AllocMemFailed", "CloseOtherProgram", "Exit", "Retry", "NeedUseOs64", "SoftRunning",
      "ConectFailedCode", "ServerIpErr", "UsbNeedRetry", "OpenFileFailed", "ReadDataFailed", "EmptyFile",
      "OK", "Cancel", "Yes", "Close", "Back", "Next", "Open", "Delete", "Fix", "Resume", "Name", "Size",
      "Address", "Rate", "Min", "Sec", "Year", "Month", "Day", "Files", "Version", "About", "Website",
      "SoftName", "SoftVer", "Copyright", "CreateBigTime", "FixBigTime", "AccessTime", "SoftCreater",
      "ServerMail", "ServiceQQ", "SureQuit", "Scan", "Refresh", "Reflush", "LoadImg", "LoadDevImg",
      "LoadScanSave", "LoadScanSaveFailed", "SetScanLocal", "Desktop", "RecycleBin", "LocalDisk", "LostPart",
      "OtherPart", "SelLocale", "SelPath", "SelInvalidScanDir", "PleaseSelImg", "PleaseSelScanDev",
      "PleaseSelScanDir", "PleaseSelSchedule", "ImgTooSmall", "ScanDevNow", "DevSizeZero", "DevSizeErr",
      "GetDevErr", "WaiteGetDevInfo", "ScanBitlockerPart", "WaitHandLastData", "SureInstallSoft",
      "SureCloneData", "ClickScanData", "ClickToClone", "ClickDownSoft", "CloneUsb", "CloneNow",
      "EnableScanParamSet", "DisableScanParam", "ScanLbaErr", "ScanRangeErr", "ScanSizeErr", "AdvSet",
      "GeneralSet", "ProcessInfo", "WaitScanData", "WaitParseData", "WaitPrepairData", "WaitGetPartInfo",
      "WaitRecoverData", "WaitSortFile", "WaitScanMinute", "WaitCloneMinute", "WaitSortMinute", "PrepairData",
      "ScanRange", "FindFileNum", "FindPartNum", "FindDelDir", "FindDelFile", "DirFind", "TotalFiles",
      "NumberFileSorted", "CurrPart", "PartFormat", "PartVolume", "ReadDevErr", "ReadDevInfo",
      "ReadSectorInfo", "SaveSectorInfo", "HandSectorInfo", "ProcessSectorInfo", "SectorInfo",
      "HandFoundInfo", "HandFileTagFinded", "OrganizePartKeyInfo", "GetExfatPartInfo", "FindFile", "OtherFile",
      "FindFileByFragFileSys", "RebuildDir", "DepthAnalysis", "RelocationFile", "RelocationFileNum",
      "ReassemVideo", "VideoFile", "ElapsedTime", "RemainTime", "ReadSuccessRate", "Pause", "PauseScan",
      "Continue", "ContinueScan", "Stop", "SaveProgress", "ScanEncountErr", "ReadFailRun", "MaybeUsbPoorContact",
      "IfSaveScanData", "SaveScanDataFailed", "SaveScanErr", "RecoverWait", "RecoverImmediately",
      "ScanSaveTime", "RecoveryMode", "PercentScanned", "DevDesc", "SavePath", "SelScanSave",
      "SureLoadScanSave", "SureDelScanSave", "DelOK", "DelFailed", "LoadSSFNoSave", "LoadSSFNoLocal",
      "LoadSSFNoDev", "UseSaveData", "LoadSaveDataFailed", "FileLost", "NormalFile", "DelFile",
      "SortByFileType", "SortByCreateTime", "SortByFixTime", "SortFileType", "SortFilePath", "SortCreateTime",
      "SortFixTime", "SortOK", "Photo", "Image", "Video", "Audio", "Document", "WordDoc", "ExcelDoc",
      "PptDoc", "ZipFile", "ZipDetail", "Other", "FileSearch", "FileSearchSet", "NoFileFilter", "NoSelFile",
      "InputNameKey", "InputFileSizeErr", "FileBigName", "FileBigSize", "FileAccessTimeErr", "FileFixTimeErr",
      "SelAndSave", "SelFileCount", "RecoverDiskData", "RecoverPartData", "ShowDetail", "ShowIcon",
      "RenameFailed", "RightClickToOpen", "RightClickToPreview", "RightClickToRecover", "RightClickToRename",
      "PreparePreview", "PreviewForRefer", "BrowseHex", "BrowseImg", "BrowseText", "ClickBelowRecoverButton",
      "ClickRightRecoverButton", "MustClickRecoverButton", "VideoHelp", "Recover", "PrepairRecoverFile",
      "SelSaveDir", "SaveOtherPart", "SelDir", "NeedSaveDir", "SaveDirErr", "SaveDirInRecoverPart",
      "SavePartSmall", "SelRecoverFile", "MustScanEndToHand", "CloseTempFileToOpenNew", "TotalCopyData",
      "NumberOfFiles", "CurrCopyData", "RecoverTerminat", "RecoverEncountErr", "RecoverTotalInfo",
      "RecoverOK", "RecoverEnd", "GoRecoveryFolder",
  };
  // As with the other two lists, initialisation of the local static is thread-safe by the language
  // rules, so the first call needs no lock.
  return k;
}

}  // namespace kestrun
