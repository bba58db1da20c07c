# The loader's tests load the sibling stand-ins from bin/standins/siblings/.
foreach(t loader_module_registry_test loader_module_loader_test loader_framework_source_test)
    if(TARGET ${t})
        add_dependencies(${t} qel_siblings)
    endif()
endforeach()
