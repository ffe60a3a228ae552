// Keeps the desktop services library non-empty until its first service lands.
namespace kestrun::platform::desktop {
void LinkAnchor() {}
}  // namespace kestrun::platform::desktop
