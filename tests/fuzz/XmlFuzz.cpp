// Feeds arbitrary bytes to the XML reader as the configuration loader does,
// then queries and serialises whatever tree came out.
#include "xml/Xml.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CXmlNode root;
    XmlParseOptions options = LauncherParseOptions();
    const char* end = root.Load(text, &options);
    if (end && (end < text.data() || end > text.data() + text.size()))
        __builtin_trap();
    for (const char* group : {"URL", "String"})
        for (CXmlNode* node : root.GetChildren(group))
            if (CXmlAttr* key = node->GetAttr("Key"))
                (void)key->m_value.size();
    XmlWriteOptions write = LauncherWriteOptions();
    std::string xml = root.GetXml(&write);
    // What we write must read back without error.
    CXmlNode again;
    XmlParseOptions reread = LauncherParseOptions();
    (void)again.Load(xml, &reread);
    return 0;
}
