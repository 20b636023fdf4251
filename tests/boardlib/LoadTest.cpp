// The shared object as the server's loader binds it: by file name from
// SDK_DLLs/ and each export by its plain name.
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

const char* const kExports[] = {
    "TAVRO_QDN8_AppOpen",
    "TAVRO_QDN8_AppClose",
    "TAVRO_QDN8_AppReset",
    "TAVRO_QDN8_AppChannelSelector",
    "TAVRO_QDN8_GetLastErrorMsg",
    "TAVRO_QDN8_ProgramFPGA",
    "TAVRO_QDN8_AppFIFOReadData",
    "TAVRO_QDN8_AppFIFOWriteData",
    "TAVRO_QDN8_InterruptWriteData",
    "TAVRO_QDN8_WaitInterrupt",
    "TAVRO_QDN8_NBReadData",
    "TAVRO_QDN8_NBWriteData",
    "TAVRO_QDN8_WaitReadComplete",
    "TAVRO_QDN8_WaitWriteComplete",
    "TAVRO_QDN8_ESLReadData",
    "TAVRO_QDN8_ESLWriteData",
};

TEST(SharedObject, BindsEveryExportByPlainNameAndHidesTheRest) {
    void* h = dlopen(QDN8_DLL_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    for (const char* name : kExports)
        EXPECT_NE(dlsym(h, name), nullptr) << name;
    // Internals stay inside, so two copies of the transport can't collide.
    EXPECT_EQ(dlsym(h, "_ZN4qdn89PipeWriteEPNS_7UsbPipeEPKvj"), nullptr);
    EXPECT_EQ(dlsym(h, "CreateFileA"), nullptr);

    using LastError = const char* (*)(int);
    using Open = bool (*)(int);
    auto lastError = reinterpret_cast<LastError>(dlsym(h, "TAVRO_QDN8_GetLastErrorMsg"));
    auto open = reinterpret_cast<Open>(dlsym(h, "TAVRO_QDN8_AppOpen"));
    ASSERT_TRUE(lastError && open);
    EXPECT_STREQ(lastError(2), "Exceed max board count.");
    EXPECT_STREQ(lastError(0), ""); // fresh library: no failure yet
    EXPECT_FALSE(open(-1));
    dlclose(h);
}

} // namespace
