#ifndef OMBRIX_TESTS_TEXT_ELEMENT_ORACLE_H
#define OMBRIX_TESTS_TEXT_ELEMENT_ORACLE_H

#include <string>

// What a full XML parser (libxml2) reads from `markup` as a text payload's
// element: true, with the text, when the markup is one well-formed text
// element holding character data only.  The oracle for the serializer's
// own one-pass reading, in the tests and the fuzzer alike.
bool libxml2ReadsTextElement(const std::string& markup, std::string& text);

#endif
