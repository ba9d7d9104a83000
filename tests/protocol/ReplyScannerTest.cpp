// What the scanner finds in a reply body, whether the body comes whole or a
// byte at a time: references other than XML's own, and more namespace
// declarations in scope than allowed.

#include "protocol/ReplyScanner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using relaygate::ReplyScanner;
using Finding = ReplyScanner::Finding;

// Small enough for cases to sit on the limit and one past it in a short line: four declarations in
// scope pass, a fifth is a finding.
const std::size_t kInScope = 4;

// A body together with the finding it must end in. Finding::None also means that scan() has to
// return true for the whole body.
struct ScanCase {
    const char* name;
    std::string body;
    Finding finding;
};

void PrintTo(const ScanCase& c, std::ostream* out)
{
    *out << c.name;
}

// Holds nothing of its own. It gives the suite its name and its parameter type, and the scanners
// are made inside the test.
class Scanning : public ::testing::TestWithParam<ScanCase> {};

// The whole body tests the scanner's long runs, and the single bytes test that its state survives
// between calls. Both must come to the same finding, so the result cannot depend on how the
// network cuts a reply.
TEST_P(Scanning, FindsTheSameWholeOrAByteAtATime)
{
    const ScanCase& c = GetParam();
    ReplyScanner whole(kInScope);
    EXPECT_EQ(whole.scan(c.body.data(), c.body.size()), c.finding == Finding::None);
    EXPECT_EQ(whole.finding(), c.finding);

    ReplyScanner pieces(kInScope);
    // No token arrives in one piece here: "&nbsp;" takes six calls. The loop goes on after a
    // finding as well, so the bytes that follow must neither clear it nor replace it with another.
    for (char byte : c.body)
        pieces.scan(&byte, 1);
    EXPECT_EQ(pieces.finding(), c.finding);

    // reset() makes it ready for the next reply.
    whole.reset();
    // After a case with a finding this shows that the finding is gone, and after an unfinished or
    // deeply nested body that no open state is left. The length 4 leaves out the literal's closing
    // NUL.
    EXPECT_TRUE(whole.scan("<a/>", 4));
    EXPECT_EQ(whole.finding(), Finding::None);
}

// Several cases sit on an edge. &#55295; is 0xD7FF, the last code before the surrogates, while
// &#xD800; is the first of them. In the nested case 2 + 1 + 2 declarations make five in scope, but
// closed elements give theirs back, so 3, 3 and then 4 pass. The long runs have lengths that are
// no multiple of eight: 61 is seven blocks and five bytes, 17 is two blocks and one. A double
// quote inside a single-quoted value must not end it, or the declarations after it would be
// missed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scanning,
    ::testing::Values(
        ScanCase{"XmlsOwnReferences", "<a b=\"&quot;&apos;\">&lt;&gt;&amp;&#65;&#x42;&#xFFFD;&#55295;</a>",
                 Finding::None},
        ScanCase{"UndefinedName", "<a>x&nbsp;y</a>", Finding::UndefinedReference},
        ScanCase{"UndefinedNameInAValue", "<a b='&foo;'/>", Finding::UndefinedReference},
        ScanCase{"UpperCaseHexMarker", "<a>&#X41;</a>", Finding::UndefinedReference},
        ScanCase{"ReferenceToNul", "<a>&#0;</a>", Finding::UndefinedReference},
        ScanCase{"ReferenceToASurrogate", "<a>&#xD800;</a>", Finding::UndefinedReference},
        ScanCase{"ReferenceToAControlCharacter", "<a>&#27;</a>", Finding::UndefinedReference},
        ScanCase{"ReferenceLongerThanGsoapReads", "<a>&#x1F600;</a>", Finding::UndefinedReference},
        ScanCase{"NoDigits", "<a>&#;</a>", Finding::UndefinedReference},
        ScanCase{"EmptyName", "<a>&;</a>", Finding::UndefinedReference},
        ScanCase{"BareAmpersand", "<a>AT&T</a>", Finding::UndefinedReference},
        ScanCase{"ReferencesInsideCDataCommentAndInstruction",
                 "<a><![CDATA[&nbsp; <b xmlns:x='u'>]]><!-- &nbsp; -- > --><?pi &nbsp;?></a>", Finding::None},
        ScanCase{"DeclarationsStepOver", "<!DOCTYPE a [<!ENTITY e \"&x;\">]><a/>", Finding::None},
        ScanCase{"QuotedMarkupInAValue", "<a b=\"x > &amp; '\" c='\"&lt;'/>", Finding::None},
        ScanCase{"DeclarationsUpToTheLimitInScope",
                 "<a xmlns='u' xmlns:b='u'><c xmlns:d='u' xmlns:e='u'/><f xmlns:g='u' xmlns:h='u'/></a>",
                 Finding::None},
        ScanCase{"DeclarationsBeyondTheLimitInScope",
                 "<a xmlns='u' xmlns:b='u'><c xmlns:d='u'><e xmlns:f='u' xmlns:g='u'/></c></a>",
                 Finding::TooManyNamespaces},
        ScanCase{"DeclarationsOfClosedElementsLeaveTheScope",
                 "<r><a xmlns:a='u' xmlns:b='u' xmlns:c='u'></a><b xmlns:a='u' xmlns:b='u' xmlns:c='u'/>"
                 "<c xmlns:a='u' xmlns:b='u' xmlns:c='u' xmlns:d='u'/></r>",
                 Finding::None},
        ScanCase{"TooManyOnOneElement", "<a xmlns:a='u' xmlns:b='u' xmlns:c='u' xmlns:d='u' xmlns:e='u'/>",
                 Finding::TooManyNamespaces},
        ScanCase{"AttributesLikeDeclarationsAreNot", "<a xmlnsx='u' xml:lang='en' ns:xmlns='u' a='1' b='2' c='3'/>",
                 Finding::None},
        // Long text and values, run over eight bytes at a time: what ends a
        // run is found wherever it falls.
        ScanCase{"LongTextThenAnUndefinedName", "<a>" + std::string(61, 'x') + "&nbsp;</a>",
                 Finding::UndefinedReference},
        ScanCase{"LongTextThenXmlsOwnReference", "<a>" + std::string(13, 'x') + "&amp;" + std::string(22, 'y') + "</a>",
                 Finding::None},
        ScanCase{"LongValueThenAnUndefinedName", "<a b='" + std::string(17, 'v') + "&foo;'/>",
                 Finding::UndefinedReference},
        ScanCase{"LongValueHoldingTheOtherQuote", "<a b='" + std::string(9, 'v') + "\"" + std::string(9, 'w') +
                                                      "' xmlns:c='u' xmlns:d='u' xmlns:e='u' xmlns:f='u' xmlns:g='u'/>",
                 Finding::TooManyNamespaces},
        ScanCase{"LongEndTagThenDeclarations", "<r><a></" + std::string(30, 'a') + "><b xmlns:a='u' xmlns:b='u' xmlns:c='u' "
                                                   "xmlns:d='u' xmlns:e='u'/></r>",
                 Finding::TooManyNamespaces},
        ScanCase{"TextLikeMarkupInAValue", "<a b='<c xmlns:d=\"u\" xmlns:e=\"u\" xmlns:f=\"u\" xmlns:g=\"u\" xmlns:h=\"u\">'/>",
                 Finding::None}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

}  // namespace
