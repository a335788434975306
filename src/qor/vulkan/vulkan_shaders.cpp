// The table of embedded programs; the words themselves are generated from the GLSL sources in
// shaders/ at build time.
#include "qor/vulkan/vulkan_shaders.h"

#include "shader_list.h"

namespace qor::vulkan {

namespace spirv {
// Each row of the shader list declares an array and its word count; the same rows fill the tables
// below, which keeps them in step.
#define QOR_DECLARE(id, file, bindings, push, x, live) \
    extern const uint32_t file##_spv[];                \
    extern const size_t file##_spv_words;
QOR_VULKAN_SHADERS(QOR_DECLARE)
#undef QOR_DECLARE
}  // namespace spirv

namespace {

#define QOR_ENTRY(id, file, bindings, push, x, live) {spirv::file##_spv, spirv::file##_spv_words},
// The word counts are defined elsewhere, so this table is filled during dynamic initialization and
// must not be read from another file's static initializers.
const EmbeddedShader kShaders[] = {QOR_VULKAN_SHADERS(QOR_ENTRY)};
#undef QOR_ENTRY

#define QOR_INTERFACE(id, file, bindings, push, x, live) {#id, bindings, push, x, live != 0},
const ShaderInterface kInterfaces[] = {QOR_VULKAN_SHADERS(QOR_INTERFACE)};
#undef QOR_INTERFACE

#define QOR_ID(id, file, bindings, push, x, live) ShaderId::id,
constexpr ShaderId kOrder[] = {QOR_VULKAN_SHADERS(QOR_ID)};
#undef QOR_ID
// The lookups index by id, so row i must carry id i. Swapping two rows or leaving one out stops
// the build.
constexpr bool listedInIdOrder() {
    for (uint32_t i = 0; i < sizeof kOrder / sizeof kOrder[0]; ++i)
        if (uint32_t(kOrder[i]) != i) return false;
    return sizeof kOrder / sizeof kOrder[0] == kShaderCount;
}
static_assert(listedInIdOrder(), "one entry per ShaderId, in id order");

// Returned for an id out of range; its null code pointer makes createShaderModule fail with a
// status.
const EmbeddedShader kNone = {nullptr, 0};
const ShaderInterface kNoInterface = {"", 0, 0, 0, false};

}  // namespace

const EmbeddedShader& embeddedShader(ShaderId id) {
    return uint32_t(id) < kShaderCount ? kShaders[uint32_t(id)] : kNone;
}

const ShaderInterface& shaderInterface(ShaderId id) {
    return uint32_t(id) < kShaderCount ? kInterfaces[uint32_t(id)] : kNoInterface;
}

}  // namespace qor::vulkan
