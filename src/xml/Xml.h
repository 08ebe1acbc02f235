// A small in-memory XML tree: a lenient single-pass parser, two queries, one
// edit and a serialiser. It does not validate; it reports only the few errors
// listed with XmlParseOptions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct XmlEntity {
    char character;
    const char* reference;
    size_t length;
};

class XmlEntityTable {
public:
    explicit XmlEntityTable(std::vector<XmlEntity> entries) : m_entries(std::move(entries)) {}

    // The five standard references: &amp; &quot; &apos; &lt; &gt;
    static const XmlEntityTable& Standard();

    std::string Decode(std::string_view text) const;
    std::string Encode(std::string_view text) const;

private:
    std::vector<XmlEntity> m_entries;
};

struct XmlParseOptions {
    bool trimValues = false;
    bool decodeEntities = true;
    const XmlEntityTable* entities = &XmlEntityTable::Standard();
    char escape = '\\';
    bool forceParse = false;

    // Results; the first error of a parse wins.
    bool errorOccurred = false;
    const char* errorPosition = nullptr;
    int errorCode = 0;
    std::string errorText;

    void SetError(int code, const char* position, std::string text);
};

struct XmlWriteOptions {
    bool lineBreaks = true;
    bool encodeEntities = true;
    char quote = '"';
    const XmlEntityTable* entities = &XmlEntityTable::Standard();
    int depth = 0; // running state of the serialiser
};

class CXmlNode;

class CXmlAttr {
public:
    std::string m_name;
    std::string m_value;
    CXmlNode* m_parent = nullptr;

    std::string GetXml(const XmlWriteOptions& options) const;
    void AppendXml(std::string& out, const XmlWriteOptions& options) const;
};

class CXmlNode {
public:
    enum Kind { element = 0, declaration = 1, comment = 2, textSection = 3, document = 4 };

    // Deeper nesting than this ends the parse like a truncated text: the
    // parser recurses once per level, and a hostile file must not exhaust the stack.
    static constexpr int kMaxDepth = 256;

    CXmlNode() = default;
    CXmlNode(const CXmlNode&) = delete;
    CXmlNode& operator=(const CXmlNode&) = delete;

    // Parses one node starting at the first "<" of the text; returns the
    // position after what it consumed, or null (see the error fields of the options).
    const char* Load(std::string_view text, XmlParseOptions* options);
    const char* Load(const char* begin, const char* end, XmlParseOptions* options, int depth = 0);

    void Clear();
    std::vector<CXmlNode*> GetChildren(std::string_view name) const;
    CXmlAttr* GetAttr(std::string_view name) const;
    CXmlAttr* AppendAttr(std::string name, std::string value);
    CXmlNode* AppendChild(std::unique_ptr<CXmlNode> child);
    std::string GetXml(XmlWriteOptions* options) const;
    // Appends the serialisation to out (one buffer for the whole tree).
    void AppendXml(std::string& out, XmlWriteOptions* options) const;

    std::string m_name;
    std::string m_value;
    CXmlNode* m_parent = nullptr;
    std::vector<std::unique_ptr<CXmlNode>> m_children;
    std::vector<std::unique_ptr<CXmlAttr>> m_attrs;
    Kind m_kind = element;
    CXmlNode* m_document = nullptr;
};

// The launcher's parse options (no trimming, entities decoded with the
// standard table, escape character "\", force parse off).
XmlParseOptions LauncherParseOptions();
// The launcher's write options (line breaks, entities encoded, double quotes).
XmlWriteOptions LauncherWriteOptions();
