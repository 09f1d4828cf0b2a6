# Sourced by the other scripts: installs Debian packages that are missing.
# Runs apt-get (through sudo when not root) only when something is missing.

# What building the launcher needs.
BUILD_PACKAGES="cmake ninja-build g++ pkg-config libmicrohttpd-dev libtomlplusplus-dev \
libgtk-3-dev libwebkit2gtk-4.1-dev"
# What the window needs at run time to play music: WebKitGTK and the GStreamer
# plugins for MP3, AAC, Ogg/Vorbis, Opus and FLAC.
RUN_PACKAGES="libwebkit2gtk-4.1-0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
gstreamer1.0-libav"
# What the tests need on top.
TEST_PACKAGES="googletest libgtest-dev"

install_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
