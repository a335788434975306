// The pretend Vulkan back end through its exports and table, as the host loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "qel/plugin_api.h"

namespace {

class FakeBackend : public ::testing::Test {
  protected:
    void* lib = nullptr;
    const QELPluginDescriptor* plugin = nullptr;
    const QELBackendDescriptor* d = nullptr;
    uint32_t count = 0;

    void SetUp() override {
        lib = dlopen(QEL_PLUGIN_DIR "/libqel_backend_vulkan_fake.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto init = reinterpret_cast<QELPluginInitFn>(dlsym(lib, "qel_plugin_init"));
        ASSERT_NE(init, nullptr);
        plugin = init(nullptr);
        auto get = reinterpret_cast<const QELBackendDescriptor* (*)(uint32_t*)>(
            dlsym(lib, "qel_plugin_backends"));
        ASSERT_NE(get, nullptr);
        d = get(&count);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(get(nullptr), d);
    }
    void TearDown() override {
        if (lib) dlclose(lib);
    }
};

// The one device, with the index it is reported under.
void expectDevice(const QELBackendDeviceInfo& i, uint32_t index) {
    EXPECT_EQ(i.struct_size, 64u);
    EXPECT_EQ(i.index, index);
    EXPECT_STREQ(i.id, "fake-vulkan-0");
    EXPECT_STREQ(i.name, "Fake Vulkan Device");
    const uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(i.reserved, zero, sizeof zero), 0);
    EXPECT_EQ(i.memory, 8589934592ull);
    EXPECT_EQ(i.api_major, 1u);
    EXPECT_EQ(i.api_minor, 2u);
    EXPECT_EQ(i.capabilities, 5u);
}

// A record the back end has not written.
QELBackendDeviceInfo sentinel() {
    QELBackendDeviceInfo i;
    std::memset(&i, 0xAB, sizeof i);
    return i;
}
bool untouched(const QELBackendDeviceInfo& i) {
    QELBackendDeviceInfo s = sentinel();
    return std::memcmp(&i, &s, sizeof i) == 0;
}

TEST_F(FakeBackend, Exports) {
    EXPECT_EQ(plugin->abi_version, 1u);
    EXPECT_EQ(plugin->plugin_version, 1u);
    EXPECT_STREQ(plugin->name, "backend-vulkan-fake");
    EXPECT_STREQ(plugin->description, "Fake Vulkan backend (S21-4 test)");
    EXPECT_EQ(plugin->commands, nullptr);
    EXPECT_EQ(plugin->command_count, 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(dlsym(lib, "qel_plugin_capabilities"), nullptr);
    EXPECT_EQ(dlsym(lib, "qel_plugin_executions"), nullptr);

    EXPECT_EQ(d->abi_version, 1u);
    EXPECT_EQ(d->struct_size, 80u);
    EXPECT_STREQ(d->id, "vulkan-fake");
    EXPECT_STREQ(d->name, "Vulkan Fake Backend");
    EXPECT_STREQ(d->version, "0.0.1");
    EXPECT_EQ(d->capabilities, 5u);  // bit 0: kept out of the host's device listing
    EXPECT_EQ(d->probe(nullptr), QEL_OK);
}

TEST_F(FakeBackend, Enumerate) {
    EXPECT_EQ(d->enumerate(nullptr), QEL_INVALID_ARGUMENT);

    // Counting: capacity 0 writes no record even with an array given; no array, any capacity.
    QELBackendDeviceInfo devs[4] = {sentinel(), sentinel(), sentinel(), sentinel()};
    QELBackendDeviceList list{0, 0, devs};
    EXPECT_EQ(d->enumerate(&list), QEL_OK);
    EXPECT_EQ(list.count, 1u);
    EXPECT_TRUE(untouched(devs[0]));
    list = {0, 4, nullptr};
    EXPECT_EQ(d->enumerate(&list), QEL_OK);
    EXPECT_EQ(list.count, 1u);

    // The host's second call: capacity equal to the count.
    list = {1, 1, devs};
    EXPECT_EQ(d->enumerate(&list), QEL_OK);
    EXPECT_EQ(list.count, 1u);
    expectDevice(devs[0], 0);

    // More room than devices: exactly one record written.
    devs[0] = sentinel();
    list = {0, 4, devs};
    EXPECT_EQ(d->enumerate(&list), QEL_OK);
    EXPECT_EQ(list.count, 1u);
    expectDevice(devs[0], 0);
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(untouched(devs[i])) << i;
}

TEST_F(FakeBackend, InstancesReportTheirIndex) {
    // Any index is taken as given, also past the one device enumerated.
    for (uint32_t dev : {0u, 3u, 7u}) {
        QELBackendCreateInfo info{sizeof info, dev};
        QELBackendOpaque* b = nullptr;
        char err[32] = "untouched";
        ASSERT_EQ(d->create(&info, &b, err, sizeof err), QEL_OK);
        EXPECT_STREQ(err, "");
        ASSERT_NE(b, nullptr);
        QELBackendDeviceInfo i = sentinel();
        EXPECT_EQ(d->get_device_info(b, &i), QEL_OK);
        expectDevice(i, dev);
        EXPECT_EQ(d->get_device_info(b, nullptr), QEL_INVALID_ARGUMENT);
        d->destroy(b);
    }
    // The create information's size is not read.
    QELBackendCreateInfo odd{0, 2};
    QELBackendOpaque* b = nullptr;
    ASSERT_EQ(d->create(&odd, &b, nullptr, 0), QEL_OK);
    QELBackendDeviceInfo i = sentinel();
    EXPECT_EQ(d->get_device_info(b, &i), QEL_OK);
    EXPECT_EQ(i.index, 2u);
    d->destroy(b);
}

TEST_F(FakeBackend, NullArguments) {
    QELBackendOpaque* b = nullptr;
    char err[8] = "x";
    ASSERT_EQ(d->create(nullptr, &b, err, 0), QEL_OK);  // no information: device 0
    EXPECT_STREQ(err, "x");                             // a buffer of size 0 is not written
    QELBackendDeviceInfo i = sentinel();
    EXPECT_EQ(d->get_device_info(b, &i), QEL_OK);
    expectDevice(i, 0);
    d->destroy(b);
    EXPECT_EQ(d->create(nullptr, nullptr, err, sizeof err), QEL_INVALID_ARGUMENT);
    i = sentinel();
    EXPECT_EQ(d->get_device_info(nullptr, &i), QEL_INVALID_ARGUMENT);
    EXPECT_TRUE(untouched(i));
    d->destroy(nullptr);
}

}  // namespace
