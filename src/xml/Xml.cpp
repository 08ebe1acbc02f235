/*
 * Parses XML text into a tree of CXmlNode and CXmlAttr objects and serialises the tree back to
 * text. Load makes one pass over a pointer range and recurses once per nesting level: it records
 * or skips declarations, comments and CDATA ahead of an element, reads the name and attributes,
 * takes the element's text, then loads children until a close tag. Attribute values and text go
 * through CopyRange for trimming and escapes, then through the entity table when decoding is on.
 * Errors go into the XmlParseOptions, and a null return tells the caller to stop. AppendXml writes
 * the whole tree into one string and uses the depth field of XmlWriteOptions as running
 * indentation state.
 */
#include "Xml.h"

#include <cstring>
#include <strings.h>

namespace {

// The six characters isspace accepts in the C locale, compared directly so the current locale has
// no effect.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

const char* SkipBlanks(const char* p, const char* end) {
    while (p < end && IsBlank(*p))
        ++p;
    return p;
}

// Advances over p..end until one of the wanted characters; an escape
// character steps over the character after it. Never null: end when not found.
const char* FindAnyOf(const char* p, const char* end, std::string_view wanted, char escape) {
    while (p < end) {
        if (escape && *p == escape) {
            // An escape as the last or second-to-last character sends p to end, so p never moves
            // past end.
            p = (end - p > 2) ? p + 2 : end;
            continue;
        }
        if (wanted.find(*p) != std::string_view::npos)
            return p;
        ++p;
    }
    return end;
}

const char* FindText(const char* p, const char* end, std::string_view wanted, char escape) {
    const size_t n = wanted.size();
    while (p < end) {
        if (escape && *p == escape) {
            p = (end - p > 2) ? p + 2 : end;
            continue;
        }
        // Fewer than n characters left means no match is possible, and strncasecmp is never asked
        // to read past end.
        if (static_cast<size_t>(end - p) < n)
            return end;
        // The comparison ignores case, so "<![cdata[" is treated like "<![CDATA[".
        if (strncasecmp(p, wanted.data(), n) == 0)
            return p;
        ++p;
    }
    return end;
}

// Case-insensitive like FindText; a prefix longer than the remaining range never matches.
bool StartsWith(const char* p, const char* end, std::string_view prefix) {
    return static_cast<size_t>(end - p) >= prefix.size() &&
           strncasecmp(p, prefix.data(), prefix.size()) == 0;
}

bool IsEmptyOrBlank(const std::string& s) {
    for (char c : s)
        if (!IsBlank(c))
            return false;
    return true;
}

// Copies begin..end into target with the trimming and escape rules; an empty
// or reversed range leaves the target as it was.
void CopyRange(std::string* target, const char* begin, const char* end, bool trim, char escape) {
    if (begin >= end)
        return;
    if (trim) {
        while (begin < end && IsBlank(*begin))
            ++begin;
        while (end > begin && IsBlank(end[-1]))
            --end;
    }
    std::string out;
    out.reserve(static_cast<size_t>(end - begin));
    for (const char* p = begin; p < end; ++p) {
        // The escape character is dropped and the character after it is kept as it stands, so a\"b
        // becomes a"b; an escape at the very end is dropped.
        if (escape && *p == escape) {
            if (++p == end)
                break;
        }
        out.push_back(*p);
    }
    *target = std::move(out);
}

void CopyValue(std::string* target, const char* begin, const char* end, char escape,
               const XmlParseOptions& options) {
    CopyRange(target, begin, end, options.trimValues, escape);
    // Entity references are decoded only after escapes are removed, so the table sees the text
    // without escape characters.
    if (options.decodeEntities && options.entities)
        *target = options.entities->Decode(*target);
}

} // namespace

const XmlEntityTable& XmlEntityTable::Standard() {
    // The length field counts the characters of the reference, for example 6 for "&quot;". The
    // table is built once, on the first call.
    static const XmlEntityTable table({{'&', "&amp;", 5},
                                       {'"', "&quot;", 6},
                                       {'\'', "&apos;", 6},
                                       {'<', "&lt;", 4},
                                       {'>', "&gt;", 4}});
    return table;
}

std::string XmlEntityTable::Decode(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const XmlEntity& e : m_entries) {
                // Entries are tried in table order and the first match wins. Near the end of the
                // text, compare takes fewer than length characters, which can never equal the full
                // reference, so a cut-off "&am" is copied unchanged. Unknown references such as
                // "&nbsp;" are also copied character by character. For example, "a&lt;b" becomes
                // "a<b".
                if (text.compare(i, e.length, e.reference) == 0) {
                    out.push_back(e.character);
                    i += e.length;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            out.push_back(text[i++]);
    }
    return out;
}

std::string XmlEntityTable::Encode(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const XmlEntity* found = nullptr;
        // The last matching entry wins. With the standard table each character has at most one
        // entry, and "&" itself is encoded, so "&lt;" in a value is written as "&amp;lt;" and
        // reads back unchanged.
        for (const XmlEntity& e : m_entries)
            if (e.character == c)
                found = &e;
        if (found)
            out.append(found->reference, found->length);
        else
            out.push_back(c);
    }
    return out;
}

void XmlParseOptions::SetError(int code, const char* position, std::string text) {
    // Nothing here clears errorOccurred. Once it is set, every later error reported through the
    // same options object is dropped.
    if (errorOccurred)
        return;
    errorOccurred = true;
    errorPosition = position;
    errorCode = code;
    errorText = std::move(text);
}

XmlParseOptions LauncherParseOptions() {
    return XmlParseOptions{};
}
XmlWriteOptions LauncherWriteOptions() {
    return XmlWriteOptions{};
}

void CXmlNode::Clear() {
    // Only children and attributes are freed, each subtree with its owning pointer; the name,
    // value, kind and links are kept.
    m_children.clear();
    m_attrs.clear();
}

std::vector<CXmlNode*> CXmlNode::GetChildren(std::string_view name) const {
    std::vector<CXmlNode*> found;
    // The match is exact and case-sensitive. The pointers returned are not owning and stay valid
    // while this node keeps those children.
    for (const auto& child : m_children)
        if (child->m_name == name)
            found.push_back(child.get());
    return found;
}

CXmlAttr* CXmlNode::GetAttr(std::string_view name) const {
    // Returns the first attribute with that name. The parser appends attributes without checking
    // for duplicates, so later ones with the same name are not reached.
    for (const auto& attr : m_attrs)
        if (attr->m_name == name)
            return attr.get();
    return nullptr;
}

CXmlAttr* CXmlNode::AppendAttr(std::string name, std::string value) {
    auto attr = std::make_unique<CXmlAttr>();
    attr->m_name = std::move(name);
    attr->m_value = std::move(value);
    // The returned pointer stays valid when more attributes are added, because the vector moves
    // only the owning pointers. AppendChild relies on the same rule.
    attr->m_parent = this;
    m_attrs.push_back(std::move(attr));
    return m_attrs.back().get();
}

CXmlNode* CXmlNode::AppendChild(std::unique_ptr<CXmlNode> child) {
    child->m_parent = this;
    m_children.push_back(std::move(child));
    return m_children.back().get();
}

const char* CXmlNode::Load(std::string_view text, XmlParseOptions* options) {
    // The returned position points into text. The tree itself holds copies of every string, so it
    // does not depend on text staying alive.
    return Load(text.data(), text.data() + text.size(), options, 0);
}

const char* CXmlNode::Load(const char* p, const char* end, XmlParseOptions* options, int depth) {
    Clear();
    const char esc = options->escape;

    // Declarations, comments and text sections in front of the element.
    const char* lt;
    for (;;) {
        // Everything before the next "<" is skipped. Running out of "<" returns null without
        // recording an error.
        lt = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
        if (!lt)
            return nullptr;
        // The node stays nameless, so the parent's loop drops it and then matches the close tag at
        // the returned position.
        if (lt + 1 < end && lt[1] == '/')
            return lt; // a close tag belongs to the caller
        struct Special {
            std::string_view open, close;
            const char* name;
            Kind kind;
        };
        static const Special specials[] = {{"<?", "?>", nullptr, declaration},
                                           {"<!--", "-->", "#COMMENT", comment},
                                           {"<![CDATA[", "]]>", "#CDATA", textSection}};
        const Special* special = nullptr;
        for (const Special& s : specials)
            if (StartsWith(lt, end, s.open))
                special = &s;
        if (!special)
            break;
        const char* body = lt + special->open.size();
        const char* close = FindText(body, end, special->close, esc);
        const char* after = close == end ? nullptr : close + special->close.size();
        // Comments and CDATA become siblings appended to the parent, not content of this node,
        // which stays nameless and is dropped by the parent; parsing then resumes after the
        // closing marker. For example, "<!-- x -->" gives a "#COMMENT" node with value " x ".
        // Declarations, and any of these at top level, are skipped instead.
        if (special->name && m_parent) {
            auto node = std::make_unique<CXmlNode>();
            node->m_name = special->name;
            node->m_value.assign(body, close);
            node->m_kind = special->kind;
            node->m_document = m_document;
            m_parent->AppendChild(std::move(node));
            return after;
        }
        if (!after)
            return nullptr;
        p = after;
    }

    // Element name.
    const char* nameBegin = lt + 1;
    // The name ends at a blank, "/" or ">". Reaching end first means a truncated tag, which
    // returns null without an error.
    const char* nameEnd = FindAnyOf(nameBegin, end, " />\t\r\n", 0);
    if (nameEnd == end)
        return nullptr;
    m_name.assign(nameBegin, nameEnd);
    p = nameEnd;

    // Attributes.
    for (;;) {
        // Input that ends inside a tag returns null without an error.
        if (p == end)
            return nullptr;
        p = SkipBlanks(p, end);
        if (p < end && (*p == '>' || *p == '/'))
            break;
        const char* attrNameEnd = FindAnyOf(p, end, " =", 0);
        if (attrNameEnd == end) {
            options->SetError(4, p, "<" + m_name + "> attribute has error ");
            return nullptr;
        }
        // The attribute is added before its value is known. For example, in "<a checked >" no "="
        // follows, so "checked" keeps an empty value.
        CXmlAttr* attr = AppendAttr(std::string(p, attrNameEnd), std::string());
        p = SkipBlanks(attrNameEnd, end);
        if (p == end || *p != '=')
            continue;
        p = SkipBlanks(p + 1, end);
        const char* valueBegin;
        const char* valueEnd;
        // A quoted value runs to the next unescaped quote of the same kind, and p moves past it.
        // Tracing title="a \"b\"": the search skips both escaped quotes, and CopyValue yields a
        // "b". An unquoted value stops at a space or ">".
        if (p < end && (*p == '"' || *p == '\'')) {
            valueBegin = p + 1;
            valueEnd = FindAnyOf(valueBegin, end, std::string_view(p, 1), '\\');
            p = valueEnd == end ? end : valueEnd + 1;
        } else {
            valueBegin = p;
            valueEnd = FindAnyOf(p, end, " >", '\\');
            p = valueEnd;
        }
        CopyValue(&attr->m_value, valueBegin, valueEnd, esc, *options);
    }

    // After the attribute loop, p is below end and points at ">" or "/". "/>" closes the element
    // with no text or children.
    if (*p == '/') {
        if (p + 1 < end && p[1] == '>')
            return p + 2;
        options->SetError(1, p, "Element must be closed.");
        return nullptr;
    }
    ++p; // '>'

    auto takeText = [&] {
        const char* stop = FindAnyOf(p, end, "<", '\\');
        CopyValue(&m_value, p, stop, esc, *options);
        p = stop;
    };
    // Text is taken only while the value is blank. In "<a>\n <b/>text</a>" the blank run is
    // replaced by "text". In "<a>x<b/>y</a>" the value stays "x" and "y" is skipped.
    if (IsEmptyOrBlank(m_value))
        takeText();

    // Children up to the matching close tag.
    while (p < end) {
        if (depth >= kMaxDepth)
            return nullptr;
        auto child = std::make_unique<CXmlNode>();
        child->m_parent = this;
        // Each child inherits this node's kind and document pointer.
        child->m_kind = m_kind;
        child->m_document = m_document;
        const char* next = child->Load(p, end, options, depth + 1);
        // Nameless results are discarded: a close tag was met, or a comment or CDATA was placed
        // with the parent. A named child that failed is kept with what it parsed.
        if (!child->m_name.empty())
            m_children.push_back(std::move(child));
        if (!next)
            return nullptr;
        p = next;
        if (end - p >= 2 && p[0] == '<' && p[1] == '/') {
            const char* closeBegin = SkipBlanks(p + 2, end);
            const char* closeEnd = FindAnyOf(closeBegin, end, " >", 0);
            if (closeEnd == end) {
                options->SetError(2, closeBegin, "it must be closed with </" + m_name + ">");
                return nullptr;
            }
            p = closeEnd + 1;
            // The close-tag name is compared exactly, with case, unlike the case-insensitive
            // special markers.
            if (std::string_view(closeBegin, static_cast<size_t>(closeEnd - closeBegin)) == m_name)
                return p;
            // With forceParse, a mismatched close tag is consumed and loading goes on. In
            // "<a><b></c></a>", b skips "</c>", also skips "</a>", and runs to end.
            if (!options->forceParse) {
                options->SetError(3, closeBegin,
                                  "'<" + m_name + "> ... </" + std::string(closeBegin, closeEnd) +
                                      ">' is not wel-formed.");
                return nullptr;
            }
        } else if (IsEmptyOrBlank(m_value) && p < end && *p != '<') {
            takeText();
        }
    }
    return end; // an element that is never closed is accepted
}

std::string CXmlAttr::GetXml(const XmlWriteOptions& options) const {
    std::string out;
    AppendXml(out, options);
    return out;
}

void CXmlAttr::AppendXml(std::string& out, const XmlWriteOptions& options) const {
    // Every attribute is followed by one space. Together with the space written before the list,
    // "<a" with x=1 becomes `<a x="1" />`.
    out += m_name;
    out += '=';
    out += options.quote;
    out += options.encodeEntities && options.entities ? options.entities->Encode(m_value) : m_value;
    out += options.quote;
    out += ' ';
}

std::string CXmlNode::GetXml(XmlWriteOptions* options) const {
    std::string out;
    AppendXml(out, options);
    return out;
}

void CXmlNode::AppendXml(std::string& out, XmlWriteOptions* options) const {
    // Each line break is CRLF plus one tab per level; a negative depth gives no tabs.
    auto newLine = [&](int depth) {
        out += "\r\n";
        out.append(static_cast<size_t>(std::max(depth, 0)), '\t');
    };
    auto attrs = [&] {
        if (!m_attrs.empty())
            out += ' ';
        for (const auto& attr : m_attrs)
            attr->AppendXml(out, *options);
    };
    // Every node, the first included, starts on a new line when lineBreaks is set, so the output
    // begins with "\r\n".
    if (options->lineBreaks)
        newLine(options->depth);
    switch (m_kind) {
    case document:
        for (const auto& child : m_children)
            child->AppendXml(out, options);
        break;
    case declaration:
        out += "<?" + m_name;
        attrs();
        out += "?>";
        break;
    case comment:
        // Comment and CDATA values are written raw, without entity encoding.
        out += "<!--" + m_value + "-->";
        break;
    case textSection:
        out += "<![CDATA[" + m_value + "]]>";
        break;
    case element: {
        out += "<" + m_name;
        attrs();
        // An element with neither children nor text is written self-closed.
        if (m_children.empty() && m_value.empty()) {
            out += "/>";
            break;
        }
        out += '>';
        // Only elements with children indent. The text follows the children, and depth returns to
        // its start value. For example, "<a><b/></a>" at depth 0 gives
        // "\r\n<a>\r\n\t<b/>\r\n</a>", while "<a>t</a>" stays on one line.
        const bool indent = options->lineBreaks && !m_children.empty();
        if (indent)
            ++options->depth;
        for (const auto& child : m_children)
            child->AppendXml(out, options);
        if (!m_value.empty()) {
            if (indent)
                newLine(options->depth);
            out += options->encodeEntities && options->entities ? options->entities->Encode(m_value)
                                                                : m_value;
        }
        if (indent)
            newLine(options->depth - 1);
        out += "</" + m_name + ">";
        if (indent)
            --options->depth;
        break;
    }
    }
}
