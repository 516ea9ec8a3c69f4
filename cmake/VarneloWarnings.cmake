# Compile options shared by every target of our own code.
add_library(varnelo_options INTERFACE)
target_compile_options(varnelo_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(VARNELO_UNITY_BUILD)
    # In a batch GCC takes every included .cpp for a header, and warns on each type of a file's
    # anonymous namespace used by its own functions.
    target_compile_options(varnelo_options INTERFACE -Wno-subobject-linkage)
endif()
if(VARNELO_WERROR)
    target_compile_options(varnelo_options INTERFACE -Werror)
endif()
target_compile_definitions(varnelo_options INTERFACE
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QCORO_NO_WARN_DEPRECATED_TASK_H)
if(VARNELO_SANITIZE)
    target_compile_options(varnelo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined)
    target_link_options(varnelo_options INTERFACE -fsanitize=address,undefined)
endif()
if(VARNELO_SANITIZE_THREAD)
    if(VARNELO_SANITIZE)
        message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer: use two build folders")
    endif()
    # GCC 12 reports optional and shared_ptr members as maybe uninitialised once TSan instruments
    # them at -O1 (false positives inside libstdc++).
    target_compile_options(varnelo_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
        -Wno-maybe-uninitialized)
    target_link_options(varnelo_options INTERFACE -fsanitize=thread)
endif()
# The default linker spends up to half a minute on each sanitized test program; lld (or gold, which
# comes with binutils) links them in a fraction of that.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" VARNELO_LINKER_LLD)
if(VARNELO_LINKER_LLD)
    target_link_options(varnelo_options INTERFACE -fuse-ld=lld)
else()
    check_linker_flag(CXX "-fuse-ld=gold" VARNELO_LINKER_GOLD)
    if(VARNELO_LINKER_GOLD)
        target_link_options(varnelo_options INTERFACE -fuse-ld=gold)
    endif()
endif()
