# The JUCE modules are compiled here and nowhere else, with every JUCE_* setting in this file.
#
# qm_juce_core holds juce_core and juce_cryptography: the only modules the engine may use.
# qm_juce_audio holds the audio buffers and audio formats on top of it: all that quillmar-render needs.
# qm_juce holds the GUI, audio-device and processor modules on top of that, for the application, the
# plugins and the plugin test host. Each module is compiled exactly once, in one of the three.
#
# LV2 and VST3 hosting is on so that the plugin test host can load the plugins with JUCE's own formats: a
# second compilation of the GUI modules just for that host would cost far more build time than the
# hosting code does. Nothing else creates a plugin format, and the plugins keep their own copy of JUCE
# private (see plugin/CMakeLists.txt).

add_library(qm_juce_settings INTERFACE)
target_compile_definitions(qm_juce_settings INTERFACE
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_USE_CURL=0
    JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_MP3AUDIOFORMAT=0
    JUCE_USE_LAME_AUDIO_FORMAT=0
    JUCE_USE_WINDOWS_MEDIA_FORMAT=0
    JUCE_JACK=1
    JUCE_JACK_CLIENT_NAME="Quillmar"
    JUCE_ALSA=1
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_LV2=1
    JUCE_PLUGINHOST_LADSPA=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_APPLICATION_NAME_STRING="Quillmar"
    JUCE_APPLICATION_VERSION_STRING="${PROJECT_VERSION}"
    $<$<CONFIG:Debug>:DEBUG=1 _DEBUG=1>
    $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1 _NDEBUG=1>)
target_include_directories(qm_juce_settings SYSTEM INTERFACE "${JUCE_MODULES_DIR}")

set(QM_JUCE_CORE_MODULES juce_core juce_cryptography)
set(QM_JUCE_AUDIO_MODULES juce_audio_basics juce_audio_formats)
set(QM_JUCE_GUI_MODULES
    juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
    juce_audio_devices juce_audio_processors juce_audio_utils juce_dsp)

# Compiles the given modules' sources into a static library and passes on their include paths,
# definitions and system libraries, but not their sources or the other modules they name.
function(qm_compile_juce_modules target)
    get_property(all_modules GLOBAL PROPERTY _juce_module_names)
    foreach(module IN LISTS ARGN)
        get_target_property(sources ${module} INTERFACE_JUCE_MODULE_SOURCES)
        target_sources(${target} PRIVATE ${sources})
        get_target_property(definitions ${module} INTERFACE_COMPILE_DEFINITIONS)
        target_compile_definitions(${target} PUBLIC ${definitions})
        get_target_property(includes ${module} INTERFACE_INCLUDE_DIRECTORIES)
        target_include_directories(${target} SYSTEM PUBLIC ${includes})
        get_target_property(libs ${module} INTERFACE_LINK_LIBRARIES)
        foreach(lib IN LISTS libs)
            string(REGEX REPLACE "^juce::" "" bare "${lib}")
            # curl and the web view are switched off, so their system libraries are not wanted.
            if(lib MATCHES "pkgconfig_juce_core_LINUX_DEPS|pkgconfig_juce_gui_extra_LINUX_DEPS")
                continue()
            endif()
            if(lib AND NOT bare IN_LIST all_modules)
                target_link_libraries(${target} PUBLIC ${lib})
            endif()
        endforeach()
    endforeach()
    target_link_libraries(${target} PUBLIC qm_juce_settings)
    target_compile_options(${target} PRIVATE -w)
endfunction()

add_library(qm_juce_core STATIC)
qm_compile_juce_modules(qm_juce_core ${QM_JUCE_CORE_MODULES})
target_link_libraries(qm_juce_core PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
if(MINGW)
    # Debian's JUCE always uses the system's zlib; for Windows it comes with the cross compiler's libraries.
    find_package(ZLIB REQUIRED)
    target_link_libraries(qm_juce_core PUBLIC ZLIB::ZLIB)
endif()

if(QM_BUILD_RENDER OR QM_BUILD_GUI)
    add_library(qm_juce_audio STATIC)
    qm_compile_juce_modules(qm_juce_audio ${QM_JUCE_AUDIO_MODULES})
    target_link_libraries(qm_juce_audio PUBLIC qm_juce_core)
endif()

if(QM_BUILD_GUI)
    add_library(qm_juce STATIC)
    qm_compile_juce_modules(qm_juce ${QM_JUCE_GUI_MODULES})
    target_link_libraries(qm_juce PUBLIC qm_juce_audio)
    # Debian's JUCE decodes PNG and JPEG images with the system libraries; JUCE's own app helpers would
    # link them, so do it here.
    if(TARGET juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
        target_link_libraries(qm_juce PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    endif()
    if(MINGW)
        # The same system libraries, cross-built for Windows (scripts/build-windows); JUCE's module
        # settings ask for them on Linux only. The GUI module's objects need more sections than COFF allows.
        pkg_check_modules(QM_WINDOWS_IMAGE_LIBS REQUIRED IMPORTED_TARGET libpng libjpeg)
        target_link_libraries(qm_juce PUBLIC PkgConfig::QM_WINDOWS_IMAGE_LIBS)
        target_compile_options(qm_juce PRIVATE -Wa,-mbig-obj)
    endif()
endif()
