// What the scanner finds in a reply body, whether the body comes whole or a
// byte at a time: references other than XML's own, more namespace
// declarations in scope than allowed, and attributes that name or refer to
// multi-referenced elements.

#include "protocol/ReplyScanner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using relaygate::ReplyScanner;
using Finding = ReplyScanner::Finding;

const std::size_t kInScope = 4;

struct ScanCase {
    const char* name;
    std::string body;
    Finding finding;
    bool referenceAttribute;
};

void PrintTo(const ScanCase& c, std::ostream* out)
{
    *out << c.name;
}

class Scanning : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scanning, FindsTheSameWholeOrAByteAtATime)
{
    const ScanCase& c = GetParam();
    ReplyScanner whole(kInScope);
    EXPECT_EQ(whole.scan(c.body.data(), c.body.size()), c.finding == Finding::None);
    EXPECT_EQ(whole.finding(), c.finding);
    EXPECT_EQ(whole.sawReferenceAttribute(), c.referenceAttribute);

    ReplyScanner pieces(kInScope);
    for (char byte : c.body)
        pieces.scan(&byte, 1);
    EXPECT_EQ(pieces.finding(), c.finding);
    EXPECT_EQ(pieces.sawReferenceAttribute(), c.referenceAttribute);

    // reset() makes it ready for the next reply.
    whole.reset();
    EXPECT_TRUE(whole.scan("<a/>", 4));
    EXPECT_EQ(whole.finding(), Finding::None);
    EXPECT_FALSE(whole.sawReferenceAttribute());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Scanning,
    ::testing::Values(
        ScanCase{"XmlsOwnReferences", "<a b=\"&quot;&apos;\">&lt;&gt;&amp;&#65;&#x42;&#xFFFD;&#55295;</a>",
                 Finding::None, false},
        ScanCase{"UndefinedName", "<a>x&nbsp;y</a>", Finding::UndefinedReference, false},
        ScanCase{"UndefinedNameInAValue", "<a b='&foo;'/>", Finding::UndefinedReference, false},
        ScanCase{"UpperCaseHexMarker", "<a>&#X41;</a>", Finding::UndefinedReference, false},
        ScanCase{"ReferenceToNul", "<a>&#0;</a>", Finding::UndefinedReference, false},
        ScanCase{"ReferenceToASurrogate", "<a>&#xD800;</a>", Finding::UndefinedReference, false},
        ScanCase{"ReferenceToAControlCharacter", "<a>&#27;</a>", Finding::UndefinedReference, false},
        ScanCase{"ReferenceLongerThanGsoapReads", "<a>&#x1F600;</a>", Finding::UndefinedReference, false},
        ScanCase{"NoDigits", "<a>&#;</a>", Finding::UndefinedReference, false},
        ScanCase{"EmptyName", "<a>&;</a>", Finding::UndefinedReference, false},
        ScanCase{"BareAmpersand", "<a>AT&T</a>", Finding::UndefinedReference, false},
        ScanCase{"ReferencesInsideCDataCommentAndInstruction",
                 "<a><![CDATA[&nbsp; <b xmlns:x='u'>]]><!-- &nbsp; -- > --><?pi &nbsp;?></a>", Finding::None,
                 false},
        ScanCase{"DeclarationsStepOver", "<!DOCTYPE a [<!ENTITY e \"&x;\">]><a/>", Finding::None, false},
        ScanCase{"QuotedMarkupInAValue", "<a b=\"x > &amp; '\" c='\"&lt;'/>", Finding::None, false},
        ScanCase{"DeclarationsUpToTheLimitInScope",
                 "<a xmlns='u' xmlns:b='u'><c xmlns:d='u' xmlns:e='u'/><f xmlns:g='u' xmlns:h='u'/></a>",
                 Finding::None, false},
        ScanCase{"DeclarationsBeyondTheLimitInScope",
                 "<a xmlns='u' xmlns:b='u'><c xmlns:d='u'><e xmlns:f='u' xmlns:g='u'/></c></a>",
                 Finding::TooManyNamespaces, false},
        ScanCase{"DeclarationsOfClosedElementsLeaveTheScope",
                 "<r><a xmlns:a='u' xmlns:b='u' xmlns:c='u'></a><b xmlns:a='u' xmlns:b='u' xmlns:c='u'/>"
                 "<c xmlns:a='u' xmlns:b='u' xmlns:c='u' xmlns:d='u'/></r>",
                 Finding::None, false},
        ScanCase{"TooManyOnOneElement", "<a xmlns:a='u' xmlns:b='u' xmlns:c='u' xmlns:d='u' xmlns:e='u'/>",
                 Finding::TooManyNamespaces, false},
        ScanCase{"AttributesLikeDeclarationsAreNot", "<a xmlnsx='u' xml:lang='en' ns:xmlns='u' a='1' b='2' c='3'/>",
                 Finding::None, false},
        ScanCase{"IdAttribute", "<a id=\"i1\"/>", Finding::None, true},
        ScanCase{"HrefAttribute", "<a href='#i1'/>", Finding::None, true},
        ScanCase{"PrefixedRefAttribute", "<a enc:ref='i1'/>", Finding::None, true},
        ScanCase{"NamesThatOnlyEndLikeReferences", "<a xid='1' hrefs='2' idx='3'>id=\"4\"</a>", Finding::None,
                 false}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

}  // namespace
