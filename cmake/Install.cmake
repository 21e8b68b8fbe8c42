# Installing like a Linux program: `cmake --install build` (prefix /usr/local by default, or
# `--prefix ~/.local`) puts the program and its updater in bin/, its default samples in
# share/quorvelle/, and a desktop entry with its icon where desktops look for them.
# `cpack --config build/CPackConfig.cmake` makes a Debian package of the same files under /usr.
include(GNUInstallDirs)

install(TARGETS quorvelle quorvelle-update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The default click and count samples, made at build time in share/quorvelle/ of the build tree;
# a tree that has none installs without them.
install(DIRECTORY ${PROJECT_BINARY_DIR}/share/quorvelle/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvelle OPTIONAL)

# The desktop entry starts the program by its installed path, which is known only when installing
# (the prefix may be given then).
install(CODE "
  set(QUORVELLE_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorvelle\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/quorvelle.desktop.in\" \"${PROJECT_BINARY_DIR}/packaging/quorvelle.desktop\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/packaging/quorvelle.desktop\")
")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorvelle.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The Debian package. Its Depends come from the libraries the program links (dpkg-shlibdeps) and
# those JUCE opens itself;
# JUCE opens WebKitGTK and GTK for the window's web view by their unversioned names, which only
# their -dev packages provide, so those are recommended: without them the program serves the
# front end to a browser.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvelle)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_VENDOR Quorvelle)
set(CPACK_PACKAGE_CONTACT "Quorvelle <quorvelle@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live multitrack player: stems, click, count-ins and a mixer")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# JUCE opens the X libraries of the window by their versioned names when the window opens.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libxext6, libxcursor1, libxinerama1, libxrender1, libxrandr2")
# The file and folder pickers are zenity's (or kdialog's) dialogs: without either, nothing opens.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libwebkit2gtk-4.0-dev, libgtk-3-dev, jackd2, xdg-utils, zenity | kdialog")
include(CPack)
