/*
 * Checks the XML reader and writer by their results alone. Each parse case loads text into a fresh
 * root with the launcher's parse options, then compares a compact dump of the tree and the error
 * fields that the options carry back after the call. The single tests cover keeping the first
 * error, forced parsing past a close tag of another name, very deep nesting, child and attribute
 * lookups, output with and without line breaks, entity encoding and quotes, and the entity table
 * used on its own.
 */
#include "xml/Xml.h"

#include <gtest/gtest.h>

namespace {

// A compact picture of a tree: name[attr=value,...]'value'(children).
std::string Dump(const CXmlNode& node) {
    // Recurses through the children, so "<a k=v><b/></a>" dumps as a[k=v]''(b[]''()): commas join
    // attributes, spaces join children, and an empty name gives "[]''()".
    std::string out = node.m_name + "[";
    for (size_t i = 0; i < node.m_attrs.size(); ++i)
        out += (i ? "," : "") + node.m_attrs[i]->m_name + "=" + node.m_attrs[i]->m_value;
    out += "]'" + node.m_value + "'(";
    for (size_t i = 0; i < node.m_children.size(); ++i)
        out += (i ? " " : "") + Dump(*node.m_children[i]);
    return out + ")";
}

struct ParseCase {
    const char* text;
    const char* tree; // Dump of the root
    // With 0 the case also requires errorOccurred to be false, because the test compares the flag
    // with errorCode != 0.
    int errorCode;    // 0: none
    // A null text skips the text check; every error case here gives one.
    const char* errorText;
};

class XmlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(XmlParse, GivesTreeAndError) {
    const ParseCase& c = GetParam();
    CXmlNode root;
    // The options are input and output at once: Load writes errorOccurred, errorCode and errorText
    // back into them.
    XmlParseOptions options = LauncherParseOptions();
    root.Load(c.text, &options);
    EXPECT_EQ(Dump(root), c.tree);
    EXPECT_EQ(options.errorOccurred, c.errorCode != 0);
    EXPECT_EQ(options.errorCode, c.errorCode);
    if (c.errorText) {
        EXPECT_EQ(options.errorText, c.errorText);
    }
}

// Blanks decide several cases: "<a b" ends in error 4, while "<a b  " gives attribute b with an
// empty value and no error, and "<a  " is error 4 again.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlParse,
    ::testing::Values(
        // An unquoted value ends only at a space or ">": a stays open.
        ParseCase{"<a b=1/>", "a[b=1/]''()", 0, nullptr},
        // Attribute names end only at a space or "=".
        ParseCase{"<a b>x=1 >", "a[b>x=1]''()", 0, nullptr},
        ParseCase{R"(<a v="C:\\Games" w="C:\Games"/>)", R"(a[v=C:\Games,w=C:Games]''())", 0,
                  nullptr},
        ParseCase{R"(<a v="x\"y" w='it'/>)", R"(a[v=x"y,w=it]''())", 0, nullptr},
        ParseCase{"<a v />", "a[v=]''()", 0, nullptr},
        // Only the first non-blank text becomes the value.
        ParseCase{"<a>x<b/>y</a>", "a[]'x'(b[]''())", 0, nullptr},
        ParseCase{"<a> <b/>y</a>", "a[]'y'(b[]''())", 0, nullptr},
        ParseCase{"<a>&amp;&lt;&#65;&nbsp;</a>", "a[]'&<&#65;&nbsp;'()", 0, nullptr},
        ParseCase{R"(<a v="&quot;&apos;&gt;"/>)", R"(a[v="'>]''())", 0, nullptr},
        ParseCase{"<a><!--hi <b>--></a>", "a[]''(#COMMENT[]'hi <b>'())", 0, nullptr},
        ParseCase{"<a><![CDATA[x<y]]></a>", "a[]''(#CDATA[]'x<y'())", 0, nullptr},
        ParseCase{"<?xml version=\"1.0\"?> <!-- c --> <root k=\"v\"/>", "root[k=v]''()", 0,
                  nullptr},
        ParseCase{"<a><b><c/></b></a>trailing<x>", "a[]''(b[]''(c[]''()))", 0, nullptr},
        // Never closed: accepted with what was read.
        ParseCase{"<a><b/>", "a[]''(b[]''())", 0, nullptr},
        // No "<" at all, or a tag cut short: nothing and no error.
        ParseCase{"no markup", "[]''()", 0, nullptr}, ParseCase{"", "[]''()", 0, nullptr},
        ParseCase{"<a k=\"v\"", "a[k=v]''()", 0, nullptr}, ParseCase{"<abc", "[]''()", 0, nullptr},
        ParseCase{"<!-- open", "[]''()", 0, nullptr},
        // The four errors.
        ParseCase{"<a / >", "a[]''()", 1, "Element must be closed."},
        ParseCase{"<a></a", "a[]''()", 2, "it must be closed with </a>"},
        ParseCase{"<a></b>", "a[]''()", 3, "'<a> ... </b>' is not wel-formed."},
        ParseCase{"<a><b></c></a>", "a[]''(b[]''())", 3, "'<b> ... </c>' is not wel-formed."},
        ParseCase{"<a b", "a[]''()", 4, "<a> attribute has error "},
        ParseCase{"<a  ", "a[]''()", 4, "<a> attribute has error "},
        ParseCase{"<a b  ", "a[b=]''()", 0, nullptr}));

TEST(Xml, FirstErrorWinsAndForceParseAcceptsOtherCloseNames) {
    XmlParseOptions options = LauncherParseOptions();
    // An error set before Load is kept: the "Element must be closed." error (code 1) that "<a / >"
    // would raise does not replace code 3 or its text.
    options.SetError(3, nullptr, "first");
    CXmlNode root;
    root.Load("<a / >", &options);
    EXPECT_EQ(options.errorCode, 3);
    EXPECT_EQ(options.errorText, "first");

    XmlParseOptions force = LauncherParseOptions();
    // With forceParse the stray "</x>" raises no error, and <c/> still ends up as a child of a,
    // next to b.
    force.forceParse = true;
    CXmlNode forced;
    forced.Load("<a><b/></x><c/></a>", &force);
    EXPECT_FALSE(force.errorOccurred);
    EXPECT_EQ(Dump(forced), "a[]''(b[]''() c[]''())");
}

TEST(Xml, DeepNestingEndsWithoutExhaustingTheStack) {
    std::string text;
    // The input is 200000 opening tags with no close tag; the test expects Load to return nullptr,
    // report no error, and still name the root after the first tag.
    for (int i = 0; i < 200000; ++i)
        text += "<a>";
    CXmlNode root;
    XmlParseOptions options = LauncherParseOptions();
    EXPECT_EQ(root.Load(text, &options), nullptr);
    EXPECT_FALSE(options.errorOccurred);
    EXPECT_EQ(root.m_name, "a");
}

TEST(Xml, QueriesAndEdits) {
    CXmlNode root;
    XmlParseOptions options = LauncherParseOptions();
    root.Load("<r><URL Key=\"a\"/><String/><URL Key=\"b\"/><x><URL/></x></r>", &options);
    // Only direct children are matched: the URL inside x is not counted, so two come back, in
    // document order.
    auto urls = root.GetChildren("URL");
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0]->GetAttr("Key")->m_value, "a");
    EXPECT_EQ(urls[1]->GetAttr("Key")->m_value, "b");
    // Attribute names are matched with case, so "key" does not find "Key".
    EXPECT_EQ(urls[0]->GetAttr("key"), nullptr);
    EXPECT_EQ(urls[0]->m_parent, &root);
    // AppendAttr sets the new attribute's parent, and GetAttr then returns that same object.
    CXmlAttr* added = root.AppendAttr("n", "v");
    EXPECT_EQ(added->m_parent, &root);
    EXPECT_EQ(root.GetAttr("n"), added);
    // Clear drops the children but keeps the node's name.
    root.Clear();
    EXPECT_TRUE(root.m_children.empty());
    EXPECT_EQ(root.m_name, "r");
}

TEST(Xml, Serialises) {
    XmlParseOptions options = LauncherParseOptions();
    CXmlNode option;
    option.Load("<Option></Option>", &options);
    option.AppendAttr("DirectlyRun", "0");
    option.AppendAttr("WindowMode", "1");
    XmlWriteOptions write = LauncherWriteOptions();
    // The launcher's write options put each element on a new line and write a childless element
    // with attributes as ' />'. depth must return to 0 after every call.
    EXPECT_EQ(option.GetXml(&write), "\r\n<Option DirectlyRun=\"0\" WindowMode=\"1\" />");
    EXPECT_EQ(write.depth, 0);

    CXmlNode tree;
    tree.Load("<r><a/><b k=\"&lt;\">t&amp;</b><!--c--></r>", &options);
    // The value of a node with children is written after them, on its own indented line.
    tree.m_value = "v";
    EXPECT_EQ(tree.GetXml(&write), "\r\n<r>\r\n\t<a/>\r\n\t<b k=\"&lt;\" >t&amp;</b>\r\n\t<!--c-->"
                                   "\r\n\tv\r\n</r>");
    EXPECT_EQ(write.depth, 0);

    // A copy of the options with breaks and encoding off and single quotes: "<" and "&" come out
    // raw.
    XmlWriteOptions flat = write;
    flat.lineBreaks = false;
    flat.encodeEntities = false;
    flat.quote = '\'';
    EXPECT_EQ(tree.GetXml(&flat), "<r><a/><b k='<' >t&</b><!--c-->v</r>");

    CXmlNode cdata;
    // A textSection node is written as a CDATA section, and its "<" is left as it is.
    cdata.m_kind = CXmlNode::textSection;
    cdata.m_value = "x<y";
    EXPECT_EQ(cdata.GetXml(&flat), "<![CDATA[x<y]]>");
}

TEST(Xml, EntityTable) {
    const XmlEntityTable& t = XmlEntityTable::Standard();
    EXPECT_EQ(t.Encode("a&b\"c'd<e>f"), "a&amp;b&quot;c&apos;d&lt;e&gt;f");
    // "&amp" with no semicolon at the end is left as it is.
    EXPECT_EQ(t.Decode("a&amp;b&quot;c&apos;d&lt;e&gt;f&amp"), "a&b\"c'd<e>f&amp");
    // Decoding is one pass: "&amp;lt;" gives "&lt;", not "<".
    EXPECT_EQ(t.Decode("&amp;lt;"), "&lt;");
}

} // namespace
