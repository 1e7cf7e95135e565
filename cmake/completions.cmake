# stridecipher_install_completions(NAME COMPONENT) installs NAME's
# completions from completions/ where each shell looks for those of the
# prefix they are installed under, known only when installing (a Debian
# package installs under /usr what was configured for /usr/local):
#   bash  PREFIX/share/bash-completion/completions/NAME, which
#         bash-completion searches in each of XDG_DATA_DIRS (by default
#         /usr/local/share and /usr/share);
#   zsh   /usr/share/zsh/vendor-completions/_NAME under /usr, as Debian's
#         packages put theirs, and PREFIX/share/zsh/site-functions/_NAME
#         under any other prefix, which zsh searches for /usr/local;
#   fish  PREFIX/share/fish/vendor_completions.d/NAME.fish, which fish
#         searches in each of XDG_DATA_DIRS (by default /usr/share alone).
# doc/development.md says what to set for a prefix no shell searches.
function(stridecipher_install_completions name component)
  set(source ${PROJECT_SOURCE_DIR}/completions)
  install(CODE "
    get_filename_component(prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
    set(share \"\${prefix}/${CMAKE_INSTALL_DATADIR}\")
    if(prefix STREQUAL \"/usr\")
      set(zsh \"\${share}/zsh/vendor-completions\")
    else()
      set(zsh \"\${share}/zsh/site-functions\")
    endif()
    file(INSTALL \"${source}/${name}.bash\"
         DESTINATION \"\${share}/bash-completion/completions\"
         RENAME \"${name}\")
    file(INSTALL \"${source}/_${name}\" DESTINATION \"\${zsh}\")
    file(INSTALL \"${source}/${name}.fish\"
         DESTINATION \"\${share}/fish/vendor_completions.d\")
  " COMPONENT ${component})
endfunction()
