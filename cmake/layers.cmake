# The module layering, declared once and checked by the build: every module names the
# modules it may include, and a source that includes any other module fails the build
# (scripts/check-layers reads the table this file writes and every include of a module's
# sources). Every target sees the whole tree from its include root, so the check is what
# keeps a module to what it declares. The platform layers and the agent_server modules are
# also libraries of their own, linked as declared here (tovira_layer_depends gives the list).
#
#   tovira_module(<tree>/<name> [DEPENDS <module>...] [CYCLE <module>...])
#
# A name without a slash is a module of the same tree; a module inside another one
# (desktop/browser/extension) is named in full, and its files are no longer the outer
# module's. Modules of agent_server/ and desktop/
# may use every platform layer without naming it; platform layers name the layers they
# build on. platform/ never includes agent_server/ or desktop/, and agent_server/ never
# includes desktop/. The declared dependencies form no cycle: an include that closes one
# is listed under CYCLE with the reason beside it, and the check fails once no include
# needs it any more, so no new cycle can appear and a broken one cannot come back.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(TOVIRA_LAYER_TREES platform agent_server desktop)

function(tovira_layer_full_names out module)
  string(REGEX REPLACE "/.*" "" tree "${module}")
  set(full "")
  foreach(name ${ARGN})
    if(name MATCHES "/" OR name IN_LIST TOVIRA_LAYER_TREES)
      list(APPEND full "${name}")
    else()
      list(APPEND full "${tree}/${name}")
    endif()
  endforeach()
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

function(tovira_module module)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS;CYCLE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tovira_module(${module}): unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_property(known GLOBAL PROPERTY TOVIRA_LAYER_MODULES)
  if(module IN_LIST known)
    message(FATAL_ERROR "tovira_module(${module}) is declared twice")
  endif()
  tovira_layer_full_names(depends ${module} ${arg_DEPENDS})
  tovira_layer_full_names(cycles ${module} ${arg_CYCLE})
  set_property(GLOBAL APPEND PROPERTY TOVIRA_LAYER_MODULES ${module})
  set_property(GLOBAL PROPERTY TOVIRA_LAYER_DEPENDS_${module} ${depends})
  set_property(GLOBAL PROPERTY TOVIRA_LAYER_CYCLES_${module} ${cycles})
  list(JOIN depends " " depends)
  list(JOIN cycles " " cycles)
  set_property(GLOBAL APPEND_STRING PROPERTY TOVIRA_LAYER_TABLE "${module}\t${depends}\t${cycles}\n")
endfunction()

# The declared dependencies of `module`, full names.
function(tovira_layer_depends out module)
  get_property(depends GLOBAL PROPERTY TOVIRA_LAYER_DEPENDS_${module})
  set(${out} "${depends}" PARENT_SCOPE)
endfunction()

# One check per module, run again only when the module's sources, the table or the checker
# change; the table check also runs when any source of the three trees is added or removed.
function(tovira_layer_checks)
  set(checker ${PROJECT_SOURCE_DIR}/scripts/check-layers)
  set(dir ${PROJECT_BINARY_DIR}/layers)
  set(table ${dir}/table.txt)
  get_property(content GLOBAL PROPERTY TOVIRA_LAYER_TABLE)
  file(CONFIGURE OUTPUT ${table} CONTENT "${content}" @ONLY)

  set(patterns "")
  foreach(tree ${TOVIRA_LAYER_TREES})
    foreach(suffix cpp hpp cc h)
      list(APPEND patterns ${PROJECT_SOURCE_DIR}/${tree}/*.${suffix})
    endforeach()
  endforeach()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${patterns})
  set(stamps ${dir}/table.stamp)
  add_custom_command(OUTPUT ${dir}/table.stamp
    COMMAND ${Python3_EXECUTABLE} ${checker} table ${PROJECT_SOURCE_DIR} ${table} ${dir}/table.stamp
    DEPENDS ${checker} ${table} ${all_sources}
    COMMENT "Checking the module layering table"
    VERBATIM)

  get_property(modules GLOBAL PROPERTY TOVIRA_LAYER_MODULES)
  foreach(module ${modules})
    string(REPLACE "/" "." key "${module}")
    set(globs "")
    foreach(suffix cpp hpp cc h)
      list(APPEND globs ${PROJECT_SOURCE_DIR}/${module}/*.${suffix})
    endforeach()
    if(module IN_LIST TOVIRA_LAYER_TREES)
      file(GLOB sources CONFIGURE_DEPENDS ${globs})
    else()
      file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${globs})
    endif()
    add_custom_command(OUTPUT ${dir}/${key}.stamp
      COMMAND ${Python3_EXECUTABLE} ${checker} module ${PROJECT_SOURCE_DIR} ${table} ${module} ${dir}/${key}.stamp
      DEPENDS ${checker} ${table} ${sources}
      COMMENT "Checking the includes of ${module}"
      VERBATIM)
    list(APPEND stamps ${dir}/${key}.stamp)
  endforeach()
  add_custom_target(tovira_layers ALL DEPENDS ${stamps})
endfunction()

# ---- platform: the shared layers ---------------------------------------------------------
tovira_module(platform/result)
tovira_module(platform/text)
tovira_module(platform/time)
tovira_module(platform/log)
tovira_module(platform/line_out)
tovira_module(platform/sse)
tovira_module(platform/base64 DEPENDS result)
tovira_module(platform/crypto DEPENDS result)
tovira_module(platform/fs DEPENDS result)
tovira_module(platform/json DEPENDS result)
tovira_module(platform/sqlite DEPENDS log result)
tovira_module(platform/url DEPENDS result text)
tovira_module(platform/async DEPENDS result)
tovira_module(platform/process DEPENDS async result)
tovira_module(platform/http_server DEPENDS async result)
tovira_module(platform/module DEPENDS result)
tovira_module(platform/http DEPENDS async module result text)

# ---- agent_server: from the leaves up to the runtime's request table ---------------------
tovira_module(agent_server/common)
tovira_module(agent_server/rpc DEPENDS common)
tovira_module(agent_server/usage DEPENDS common)
tovira_module(agent_server/timeline)
tovira_module(agent_server/credentials)
tovira_module(agent_server/host_request)
tovira_module(agent_server/oauth_loopback)
tovira_module(agent_server/command_process)
tovira_module(agent_server/attachments DEPENDS common host_request)
tovira_module(agent_server/command_review)
tovira_module(agent_server/command_sandbox)
tovira_module(agent_server/command_tool DEPENDS common command_process command_sandbox)
tovira_module(agent_server/shell_sessions DEPENDS common command_tool)
tovira_module(agent_server/approval DEPENDS common host_request)
tovira_module(agent_server/computer DEPENDS plugin_configs)
tovira_module(agent_server/browser)
tovira_module(agent_server/question DEPENDS common approval host_request)
tovira_module(agent_server/providers DEPENDS common credentials oauth_loopback rpc)
tovira_module(agent_server/chat_model DEPENDS common credentials providers rpc)
tovira_module(agent_server/vision DEPENDS chat_model providers)
tovira_module(agent_server/history DEPENDS common)
tovira_module(agent_server/session_store DEPENDS common history)
tovira_module(agent_server/tool_output DEPENDS session_store)
tovira_module(agent_server/session_search DEPENDS rpc session_store)
tovira_module(agent_server/turn_error DEPENDS common rpc)
tovira_module(agent_server/turn_store DEPENDS common session_store turn_error)
tovira_module(agent_server/goal DEPENDS common session_store turn_error turn_store)
tovira_module(agent_server/collaboration DEPENDS common)
tovira_module(agent_server/workspace DEPENDS common)
tovira_module(agent_server/mail DEPENDS common credentials plugin_configs workspace)
tovira_module(agent_server/changes DEPENDS common turn_error turn_store workspace)
tovira_module(agent_server/agent_tools DEPENDS common attachments changes providers workspace)
tovira_module(agent_server/office DEPENDS agent_tools attachments common)
tovira_module(agent_server/media_http)
tovira_module(agent_server/audio DEPENDS agent_tools media_http providers workspace)
tovira_module(agent_server/image_generation DEPENDS media_http providers)
tovira_module(agent_server/memory DEPENDS common agent_tools session_store workspace)
tovira_module(agent_server/thread_tools DEPENDS agent_tools history session_store)
tovira_module(agent_server/code_mode DEPENDS common agent_tools chat_model workspace)
tovira_module(agent_server/skills DEPENDS common workspace)
tovira_module(agent_server/plugin_configs DEPENDS common credentials)
tovira_module(agent_server/desktop_plugins DEPENDS common credentials plugin_configs skills workspace)
# The channel workers hand each chat message to the agent the runtime gives the channel
# runner (channels/agent.hpp); the runtime admits it through the channel store.
tovira_module(agent_server/channels DEPENDS common agent_tools credentials desktop_plugins plugin_configs)
tovira_module(agent_server/search DEPENDS common credentials)
tovira_module(agent_server/app_config DEPENDS common host_request search)
tovira_module(agent_server/context
  DEPENDS common approval chat_model history providers session_store tool_output turn_error turn_store)
tovira_module(agent_server/session DEPENDS approval attachments common chat_model history providers rpc session_store turn_store)
tovira_module(agent_server/schedule DEPENDS common)
tovira_module(agent_server/turn
  DEPENDS agent_tools app_config approval attachments audio browser changes chat_model code_mode command_review
          collaboration command_sandbox command_tool common computer context goal history mail memory providers question rpc schedule
          search session session_store shell_sessions skills thread_tools timeline tool_output turn_error turn_store
          usage vision workspace image_generation media_http)
tovira_module(agent_server/queue DEPENDS turn turn_error turn_store)
# The context report with the tool set a turn of the session would really offer.
tovira_module(agent_server/context_requests DEPENDS approval context providers session turn turn_error)
tovira_module(agent_server/app_server DEPENDS common history providers rpc session session_store usage)
tovira_module(agent_server/mcp DEPENDS common app_config credentials desktop_plugins oauth_loopback plugin_configs rpc turn)
tovira_module(agent_server/runtime
  DEPENDS agent_tools app_config app_server approval attachments audio browser changes channels chat_model code_mode
          common
          collaboration computer context context_requests desktop_plugins goal history host_request mail mcp memory providers question queue
          rpc schedule search session session_search session_store shell_sessions skills timeline turn turn_error
          turn_store workspace)

# ---- desktop: the shell layer, the host and the entry points -----------------------------
tovira_module(desktop/shell)
tovira_module(desktop/updater)
tovira_module(desktop/browser_install)
tovira_module(desktop/computer DEPENDS agent_server/computer)
tovira_module(desktop/browser DEPENDS shell agent_server/browser)
tovira_module(desktop/browser/extension DEPENDS browser agent_server/browser)
tovira_module(desktop/diagnostics DEPENDS agent_server/app_config agent_server/providers)
tovira_module(desktop/host
  DEPENDS browser desktop/browser/extension computer shell browser_install diagnostics updater
          agent_server/agent_tools agent_server/attachments agent_server/audio
          agent_server/command_process agent_server/common agent_server/computer agent_server/desktop_plugins
          agent_server/history agent_server/mcp agent_server/providers agent_server/runtime
          agent_server/session_search)
tovira_module(desktop
  DEPENDS computer host updater agent_server/app_server agent_server/approval agent_server/attachments
          agent_server/code_mode agent_server/mcp agent_server/office agent_server/agent_tools agent_server/channels
          agent_server/providers
          agent_server/rpc agent_server/runtime agent_server/session_search)

tovira_layer_checks()
