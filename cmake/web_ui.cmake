# The web interface built into the daemon: web/ is built with npm into web/dist, which
# web_ui_embed.cmake copies into the build folder (with a gzip copy of each file that shrinks) and
# turns into an assembly file that pulls each file in with .incbin, with a table of names and
# contents that src/daemon/ui/embedded_ui_tree.cc reads: the assembler copies bytes and the C++
# never changes, so the step costs well under a second beyond npm's own build.
#
# `npm ci` runs only when the lockfile changed (a stamp in the build folder), `npm run build` when
# one of its inputs did. DOVRIK_WEB_UI=OFF needs no Node.js: DaemonUI() then gives no tree and the
# daemon serves its built-in page.
#
# Node.js is the first of PATH's and the one scripts/setup installs into the tools folder
# (DOVRIK_TOOLS, ~/.cache/dovrik/tools unless set) that is at least 20.19, which the build's tools
# need; npm is run with that node first on PATH, so every script npm starts runs under it.

set(DOVRIK_WEB_DIR "${CMAKE_SOURCE_DIR}/web")
set(DOVRIK_NODE_MINIMUM 20.19)

# The tools folder of scripts/setup.
function(dovrik_tools_dir out)
  if(DEFINED ENV{DOVRIK_TOOLS} AND NOT "$ENV{DOVRIK_TOOLS}" STREQUAL "")
    set(${out} "$ENV{DOVRIK_TOOLS}" PARENT_SCOPE)
  else()
    set(${out} "$ENV{HOME}/.cache/dovrik/tools" PARENT_SCOPE)
  endif()
endfunction()

# DOVRIK_NODE and DOVRIK_NPM (cache values a builder may set), checked for the version.
function(dovrik_find_node)
  dovrik_tools_dir(tools)
  set(candidates "")
  if(DOVRIK_NODE)
    list(APPEND candidates "${DOVRIK_NODE}")
  endif()
  find_program(path_node NAMES node NO_CACHE)
  if(path_node)
    list(APPEND candidates "${path_node}")
  endif()
  list(APPEND candidates "${tools}/node/node_modules/.bin/node")
  set(found "")
  set(seen "")
  foreach(node IN LISTS candidates)
    if(NOT EXISTS "${node}")
      continue()
    endif()
    execute_process(COMMAND "${node}" --version OUTPUT_VARIABLE version
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    string(REGEX REPLACE "^v" "" version "${version}")
    list(APPEND seen "${node} (${version})")
    if(NOT failed AND version VERSION_GREATER_EQUAL DOVRIK_NODE_MINIMUM)
      set(found "${node}")
      break()
    endif()
  endforeach()
  if(NOT found)
    list(JOIN seen ", " seen)
    message(FATAL_ERROR "The web interface needs Node.js ${DOVRIK_NODE_MINIMUM} or later "
      "(found: ${seen}). Run scripts/setup, which installs one into ${tools}, set DOVRIK_NODE, "
      "or configure with -DDOVRIK_WEB_UI=OFF to build without the interface.")
  endif()
  cmake_path(GET found PARENT_PATH node_dir)
  find_program(DOVRIK_NPM NAMES npm HINTS "${node_dir}" "${tools}/node/node_modules/.bin")
  if(NOT DOVRIK_NPM)
    message(FATAL_ERROR "The web interface needs npm: run scripts/setup, set DOVRIK_NPM, or "
      "configure with -DDOVRIK_WEB_UI=OFF.")
  endif()
  set(DOVRIK_NODE "${found}" CACHE FILEPATH "Node.js that builds the web interface" FORCE)
  message(STATUS "Web interface: Node.js ${found}, npm ${DOVRIK_NPM}")
endfunction()

# dovrik_web_ui(<target>): the object library <target> defines dovrik::daemon::DaemonUI().
function(dovrik_web_ui target)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/web_ui")
  set(built ${DOVRIK_WEB_UI})
  if(built AND NOT EXISTS "${DOVRIK_WEB_DIR}/package.json")
    message(WARNING "DOVRIK_WEB_UI is on but ${DOVRIK_WEB_DIR}/package.json is missing: building "
      "without the web interface")
    set(built OFF)
  endif()
  # For the browser tests: whether this build holds the interface.
  set_property(GLOBAL PROPERTY DOVRIK_WEB_UI_BUILT ${built})
  if(NOT built)
    add_library(${target} OBJECT "${CMAKE_SOURCE_DIR}/src/daemon/ui/no_ui_tree.cc")
  else()
    dovrik_find_node()
    cmake_path(GET DOVRIK_NODE PARENT_PATH node_dir)
    set(npm ${CMAKE_COMMAND} -E env "PATH=${node_dir}:$ENV{PATH}" "${DOVRIK_NPM}")
    set(installed "${out}/npm-ci.stamp")
    add_custom_command(
      OUTPUT "${installed}"
      COMMAND ${npm} ci --no-audit --no-fund --loglevel=error
      COMMAND ${CMAKE_COMMAND} -E touch "${installed}"
      DEPENDS "${DOVRIK_WEB_DIR}/package-lock.json" "${DOVRIK_WEB_DIR}/package.json"
      WORKING_DIRECTORY "${DOVRIK_WEB_DIR}"
      COMMENT "Installing the web interface's packages (npm ci)"
      VERBATIM)
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false
      "${DOVRIK_WEB_DIR}/src/*" "${DOVRIK_WEB_DIR}/public/*")
    # The API types npm's build writes from openapi.yaml (an input already) would make every build
    # look stale.
    list(FILTER inputs EXCLUDE REGEX "^${DOVRIK_WEB_DIR}/src/api/schema\\.d\\.ts$")
    file(GLOB top_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false
      "${DOVRIK_WEB_DIR}/index.html" "${DOVRIK_WEB_DIR}/*.config.*" "${DOVRIK_WEB_DIR}/package*.json")
    set(embedded "${out}/ui_files.S" "${out}/built.stamp")
    add_custom_command(
      OUTPUT ${embedded}
      # npm's own checks (node_modules removed by hand) come first: then it installs again.
      COMMAND ${CMAKE_COMMAND} -DNPM=${DOVRIK_NPM} -DNODE_DIR=${node_dir} -DWEB=${DOVRIK_WEB_DIR}
              -DOUT=${out} -P "${CMAKE_SOURCE_DIR}/cmake/web_ui_embed.cmake"
      DEPENDS "${installed}" ${inputs} ${top_inputs} "${CMAKE_SOURCE_DIR}/src/api/openapi.yaml"
              "${CMAKE_SOURCE_DIR}/cmake/web_ui_embed.cmake"
      WORKING_DIRECTORY "${DOVRIK_WEB_DIR}"
      COMMENT "Building the web interface (npm run build) and embedding web/dist"
      VERBATIM)
    add_library(${target} OBJECT "${out}/ui_files.S"
      "${CMAKE_SOURCE_DIR}/src/daemon/ui/embedded_ui_tree.cc")
    # The assembly file's text names the files, not their bytes: it is assembled again whenever
    # the interface was built again.
    set_source_files_properties("${out}/ui_files.S" PROPERTIES OBJECT_DEPENDS "${out}/built.stamp")
  endif()
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${target} PRIVATE dovrik_api)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${DOVRIK_WARNINGS}>)
  set_target_properties(${target} PROPERTIES DOVRIK_UNITY OFF)
endfunction()
