// Applications link against the shared library: the facade is exported, the
// engine behind it is not.
#include <gtest/gtest.h>

#include <dlfcn.h>

TEST(LibraryExports, FacadeIsExportedAndTheEngineIsNot) {
    // RTLD_NOW resolves undefined functions during loading, so a missing dependency fails here and
    // not in a later call.
    void* lib = dlopen(KV_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // dlsym needs the mangled names, which encode parameter types: changing a listed signature
    // means changing its string as well.
    for (const char* symbol : {
             "_ZN3tvk9QuorinAPIC1Ev",                                              // QuorinAPI::QuorinAPI()
             "_ZN3tvk9QuorinAPID1Ev",                                              // QuorinAPI::~QuorinAPI()
             "_ZN3tvk9QuorinAPI4initEv",                                           // QuorinAPI::init()
             "_ZN3tvk9QuorinAPI3runEv",                                            // QuorinAPI::run()
             "_ZN3tvk9QuorinAPI7versionB5cxx11Ev",                                 // QuorinAPI::version()
             "_ZN3tvk15KVFaceDetectAPI6detectERKtS2_S2_PhRNS_15KVFaceDetectionE",  // KVFaceDetectAPI::detect
         }) {
        EXPECT_NE(dlsym(lib, symbol), nullptr) << symbol << " not exported";
    }
    // Null is also the answer for a name that does not exist, so these strings must follow any
    // renaming of the engine's methods.
    for (const char* symbol : {"_ZN3tvk3SDK4initEv", "_ZN3tvk3SDK3runEv"}) {
        EXPECT_EQ(dlsym(lib, symbol), nullptr) << symbol << " exported";
    }
    dlclose(lib);
}
