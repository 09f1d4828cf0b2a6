# The Debian package: `cpack -G DEB` in a build directory packs what
# `cmake --install` installs, under /usr, whatever prefix the build was
# configured with. A build meant for packaging is configured with
# -DCMAKE_INSTALL_PREFIX=/usr, so that the system place of the backend search
# path compiled into the launcher is the package's own.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tamsel)
set(CPACK_PACKAGE_VENDOR "The Tamsel developers")
set(CPACK_PACKAGE_CONTACT "The Tamsel developers <developers@tamsel.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "music player for your own library")
set(CPACK_PACKAGE_DESCRIPTION
  "Tamsel Music Player plays the music on your own disk: it indexes the tags\n\
of your MP3, AAC, Ogg Vorbis, Opus and FLAC files and lets you browse,\n\
search and queue your library by song, album and artist. It shows the\n\
player in a WebKitGTK window, or in the web browser when no window can be\n\
opened, and serves it from inside its own process on 127.0.0.1 only.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs and modules link, with their versions,
# from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What no binary links but the player needs at run time (RUN_PACKAGES of
# scripts/packages.sh; the package test checks that each of those is a
# dependency): Mesa's drivers for WebKit's compositing, and the GStreamer
# plugins that decode the library's formats and play them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libgl1-mesa-dri, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav, gstreamer1.0-alsa")
# The browser fallback and the links that leave the player use xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")

include(CPack)
