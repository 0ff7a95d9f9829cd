# The embedded front end (frontend/CMakeLists.txt builds it) belongs to the manifest.
if(TARGET zephyn_frontend_assets)
  target_link_libraries(zephyn_manifest PUBLIC zephyn_frontend_assets)
endif()
