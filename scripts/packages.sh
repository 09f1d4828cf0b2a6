# shellcheck shell=bash
# Sourced by the other scripts: installs Debian packages that are missing.
# Runs apt-get (through sudo when not root) only when something is missing.
# The package lists are read by the scripts that source this file.
# shellcheck disable=SC2034

# What building the launcher needs.
BUILD_PACKAGES="cmake ninja-build g++ pkg-config libmicrohttpd-dev libtomlplusplus-dev \
libgtk-3-dev libwebkit2gtk-4.1-dev libtag1-dev libsqlite3-dev nlohmann-json3-dev libicu-dev"
# The player's playback engine: GStreamer, and GLib's GIO for its D-Bus
# (MPRIS) service.
BUILD_PACKAGES="$BUILD_PACKAGES libgstreamer1.0-dev libglib2.0-dev"
# The player's cover thumbnails are made with GdkPixbuf.
BUILD_PACKAGES="$BUILD_PACKAGES libgdk-pixbuf-2.0-dev"
# The application icon's PNG sizes are drawn from its SVG by rsvg-convert.
BUILD_PACKAGES="$BUILD_PACKAGES librsvg2-bin"
# What the window needs at run time: WebKitGTK; Mesa's GL drivers, its
# software renderer among them, for WebKit's compositing; and the GStreamer
# plugins that the web view's audio uses: MP3 (mpg123, -good), AAC (the MP4
# demuxer and AAC parser in -good, the decoder in -libav), Ogg with Vorbis or
# Opus (-base), FLAC (-good), and output to PulseAudio/PipeWire (-good) or
# plain ALSA (-alsa).
RUN_PACKAGES="libwebkit2gtk-4.1-0 libgl1-mesa-dri gstreamer1.0-plugins-base \
gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-alsa"
# The player backend: TagLib for tags, SQLite for its index, ICU for the
# order of names, GdkPixbuf for the covers' thumbnails (its JPEG and PNG
# readers and writers are built into the library). GStreamer plays (its playbin from -base, the ReplayGain
# elements and WAV/FLAC from -good, AAC from -libav: the plugins above, which
# bring its core library with them). Every name here must be a dependency of
# the .deb (tests/install checks it), which dpkg-shlibdeps finds from what the
# installed programs link.
RUN_PACKAGES="$RUN_PACKAGES libtag1v5 libsqlite3-0 libicu72 libgdk-pixbuf-2.0-0"
# What the tests need on top: the window tests start an Xvfb server of their
# own and read the window back through Xlib; the fuzzers need clang and its
# libFuzzer runtime; the style checks need clang-format and shellcheck.
TEST_PACKAGES="googletest libgtest-dev xvfb libx11-dev clang libclang-rt-14-dev clang-format \
shellcheck"
# The player's tests encode their fixture tones with gst-launch-1.0: MP3
# (lamemp3enc, -good), FLAC and WAV (-good), Vorbis and Opus in Ogg (-base),
# AAC in MP4 (avenc_aac from -libav, mp4mux from -good).
TEST_PACKAGES="$TEST_PACKAGES gstreamer1.0-tools gstreamer1.0-plugins-base \
gstreamer1.0-plugins-good gstreamer1.0-libav"
# The gapless tests' MP3 files come from the lame program, which writes the
# LAME tag (encoder delay and padding) that GStreamer's encoder leaves out.
TEST_PACKAGES="$TEST_PACKAGES lame"
# The desktop tests: real clicks in the window (xdotool), a headless Wayland
# compositor (weston), the desktop entry and AppStream validators, and
# building and checking the Debian package (dpkg-dev's dpkg-shlibdeps, file
# for CPack, lintian).
TEST_PACKAGES="$TEST_PACKAGES xdotool weston desktop-file-utils appstream dpkg-dev file lintian"
# The static checks of our C++ (clang-tidy, with run-clang-tidy), and ccache,
# which the builds of the suite share.
TEST_PACKAGES="$TEST_PACKAGES clang-tidy ccache"
# The player's tests: a session bus (dbus), a real key press (xdotool), a real MPRIS
# client (playerctl); node runs the interface's own tests.
TEST_PACKAGES="$TEST_PACKAGES dbus xdotool playerctl nodejs"

# What the benchmarks need on top: GStreamer for the generated libraries, and
# MPD, the side-by-side anchor of the player's scan (bench/mpd_scan.py runs it
# with a configuration of its own on a unix socket; nothing else of it runs).
BENCH_PACKAGES="gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
gstreamer1.0-libav mpd"
# bench/playback_bench.sh plays to a PulseAudio null sink of its own and
# records its monitor (parec, pactl: pulseaudio-utils).
BENCH_PACKAGES="$BENCH_PACKAGES pulseaudio pulseaudio-utils"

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
# What checking the interface's JavaScript needs (scripts/check_js.sh): npm,
# which installs the pinned ESLint. Debian's nodejs comes without it, and
# NodeSource's bundles its own and conflicts with Debian's npm, so the check
# installs these only where no npm is found.
JS_PACKAGES="npm"
