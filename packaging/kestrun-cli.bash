# bash completion for kestrun-cli
_kestrun_cli() {
  local cur prev words cword
  _init_completion || return

  local commands="scan recover image parts ls show devices saves resume version"
  local common="--json --quiet --yes --no --trace --help"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      -*) ;;
      *) command="${words[i]}"; break ;;
    esac
  done

  case "$prev" in
    --mode) COMPREPLY=($(compgen -W "deep deleted formatted usb recycle lost video" -- "$cur")); return ;;
    --video) COMPREPLY=($(compgen -W "all mp4 mov mts" -- "$cur")); return ;;
    --only) COMPREPLY=($(compgen -W "all deleted existing carved" -- "$cur")); return ;;
    --on-read-error) COMPREPLY=($(compgen -W "keep empty zeros" -- "$cur")); return ;;
    --size) COMPREPLY=($(compgen -W "0.5G 1G 4G 8G 16G" -- "$cur")); return ;;
    --types) COMPREPLY=($(compgen -W "photo document audio video image zipfile other jpg png pdf docx xlsx mp3 mp4 mov zip" -- "$cur")); return ;;
    --start|--count|--partition) return ;;
    --to)
      if [ "$command" = recover ]; then _filedir -d; else _filedir; fi
      return ;;
  esac

  if [ -z "$command" ]; then
    COMPREPLY=($(compgen -W "$commands --help" -- "$cur"))
    return
  fi

  local opts=""
  case "$command" in
    scan) opts="--mode --start --count --types --video --save --resume --tree" ;;
    recover) opts="--to --deep --partition --only --mode --start --count --types --video --on-read-error --save --resume" ;;
    image) opts="--to --size --resume" ;;
    ls) opts="--partition" ;;
    show) opts="--partition --hex --text --thumbnail" ;;
    devices) opts="--mode" ;;
    resume) opts="--tree" ;;
    saves) opts="--to" ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$opts $common" -- "$cur"))
    return
  fi
  case "$command" in
    scan|recover|image|parts|ls|show)
      # The source: an image file, or under /dev a disk or partition device.
      if [[ "$cur" == /dev/* ]]; then
        COMPREPLY=($(compgen -W "$(ls -d /dev/sd* /dev/nvme*n* /dev/mmcblk* /dev/vd* /dev/loop[0-9]* 2>/dev/null)" -- "$cur"))
      fi
      [ ${#COMPREPLY[@]} -gt 0 ] || _filedir ;;
    saves) COMPREPLY=($(compgen -W "delete move" -- "$cur")) ;;
  esac
} &&
  complete -F _kestrun_cli kestrun-cli
