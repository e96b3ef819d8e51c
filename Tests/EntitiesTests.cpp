/*
 * Checks TextTools::decodeEntities against tables of inputs and expected outputs. It covers each
 * named entity it knows, and decimal and hex numeric references. It also covers malformed or
 * out-of-range references that must pass through unchanged, and text holding NUL or control
 * characters.
 */
#include <KobalindCore/Text/Entities.h>

#include <gtest/gtest.h>

#include <string>

using namespace kobalind;

TEST(Entities, NamedTable) {
    struct Case { const char* name; const char* replacement; };
    const Case table[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "},
        {"auml", "\u00e4"}, {"ouml", "\u00f6"}, {"uuml", "\u00fc"}, {"Auml", "\u00c4"}, {"Ouml", "\u00d6"},
        {"Uuml", "\u00dc"}, {"szlig", "ss"}, {"eacute", "\u00e9"}, {"egrave", "\u00e8"}, {"agrave", "\u00e0"},
        {"ndash", "\u2013"}, {"mdash", "\u2014"}, {"hellip", "\u2026"}, {"laquo", "\u00ab"}, {"raquo", "\u00bb"},
        {"rsquo", "\u2019"}, {"lsquo", "\u2018"}, {"rdquo", "\u201d"}, {"ldquo", "\u201c"}, {"euro", "\u20ac"},
        {"copy", "\u00a9"}, {"reg", "\u00ae"}, {"middot", "\u00b7"}, {"bull", "\u2022"},
    };
    // Each name sits between "x" and "y", so a decoder that drops or swallows a neighbouring
    // character also fails. The streamed name tells which entry broke.
    for (const auto& e : table) {
        EXPECT_EQ(TextTools::decodeEntities(std::string("x&") + e.name + ";y"), std::string("x") + e.replacement + "y")
            << e.name;
    }
}

TEST(Entities, Table) {
    struct Case { std::string text, expected; };
    // Names match only in their exact case, so &AUML; and &AMP; stay. Surrogates, values above
    // U+10FFFF, signs and non-digits stay as written, as does a reference without its ";".
    // Decoding makes one pass, so &amp;lt; yields &lt;.
    const Case cases[] = {
        {"&Auml;", "\u00c4"}, {"&AUML;", "&AUML;"}, {"&AMP;", "&AMP;"},
        {"&#228;", "\u00e4"}, {"&#xE4;", "\u00e4"}, {"&#XE4;", "\u00e4"}, {"&#xe4;", "\u00e4"},
        {"&#x1F600;", "\U0001F600"}, {"&#65;&#66;", "AB"},
        {"&#x;", "&#x;"}, {"&#;", "&#;"}, {"&#xD800;", "&#xD800;"}, {"&#x110000;", "&#x110000;"},
        {"&#xFFFFFFFF;", "&#xFFFFFFFF;"}, {"&#+65;", "&#+65;"}, {"&#-65;", "&#-65;"}, {"&#6a;", "&#6a;"},
        {"AT&T", "AT&T"}, {"&amp;lt;", "&lt;"}, {"&&amp;", "&&"}, {"&amp", "&amp"}, {"&unknown;", "&unknown;"},
        {"Tom &amp Jerry; &gt;", "Tom &amp Jerry; >"},
        // The ";" must lie within the 12 characters that start with the "&".
        {"&#000000065;", "A"}, {"&#0000000065;", "&#0000000065;"},
        // An "&" carrying a combining mark is another character, not an ampersand.
        {"&\u0301amp;", "&\u0301amp;"},
        {"Gr&uuml;&szlig;e aus Z&uuml;rich&nbsp;&ndash; sch&ouml;n", "Gr\u00fcsse aus Z\u00fcrich \u2013 sch\u00f6n"},
        {"", ""}, {"ohne", "ohne"},
    };
    for (const auto& c : cases) EXPECT_EQ(TextTools::decodeEntities(c.text), c.expected) << c.text;
}

TEST(Entities, NulAndControlCharactersDoNotCutTheText) {
    // The expected strings carry explicit lengths so their NULs survive. The literal is split so
    // that \x01 does not take "c" as a further hex digit.
    EXPECT_EQ(TextTools::decodeEntities("a&#0;b&#1;c"), std::string("a\0b\x01" "c", 5));
    EXPECT_EQ(TextTools::decodeEntities(std::string("a\0&amp;b", 8)), std::string("a\0&b", 4));
}
