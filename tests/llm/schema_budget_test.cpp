// The grammar check reads GBNF as llama.cpp's parser does: the grammars it would refuse or expand
// without end are refused naming the member, the ones it takes pass.
#include "brightwick/llm/generation.h"
#include "brightwick/llm/schema_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using brightwick::llm::ChatOptionsError;
using brightwick::llm::check_grammar_budget;
using brightwick::llm::check_schema_budget;

TEST(GrammarBudget, GrammarsTheParserCannotTakeAreRefused) {
    struct Case {
        const char* grammar;
        const char* reason;  // empty: accepted
    };
    const Case cases[] = {
        {"root ::= \"a\"{2,5} [a-z]* (\"b\" | \"c\")?\n", ""},
        {"root ::= item{0,1500}\nitem ::= [0-9]\n", ""},
        {"root ::= \"a\"{0,5000}\n", ""},  // the parser drops a maximum over its limit
        {"root ::= \"a\"{5,2}\n", "at least 5 and at most 2"},
        {"root ::= \"a\"{2001}\n", "2001 copies"},
        {"root ::= \"a\"{0,2000}\n", "more than it can hold"},
        {"root ::= (\"a\"{0,100}){0,30}\n", "more than it can hold"},
        {"root ::= [z-a]\n", "backwards"},
        {"root ::= missing\n", "missing is used but not defined"},
        {"other ::= \"a\"\n", "no root rule"},
        {"root ::= \"unterminated\n", "unexpected end"},
        {"root ::= \"\\q\"\n", "unknown escape"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grammar);
        if (*c.reason == '\0') {
            EXPECT_NO_THROW(check_grammar_budget(c.grammar, "tools"));
            continue;
        }
        try {
            check_grammar_budget(c.grammar, "tools");
            ADD_FAILURE() << "accepted";
        } catch (const ChatOptionsError& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith("tools: "));
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.reason));
        }
    }
    EXPECT_THROW(check_grammar_budget(std::string("root ::= \"a\0\"\n", 14), "tools"), ChatOptionsError);
    EXPECT_THROW(check_grammar_budget("root ::= \"" + std::string(300 * 1024, 'a') + "\"\n", "tools"), ChatOptionsError);
}

TEST(SchemaBudget, NestedAndRepeatedSchemasStayWithinTheBudget) {
    // Each level's two types make the converter visit everything below twice: 2^20 visits.
    std::string deep = R"({"type": "string"})";
    for (int i = 0; i < 20; ++i) deep = R"({"type": ["object", "null"], "properties": {"a": )" + deep + "}}";
    EXPECT_THROW(check_schema_budget(deep, "response_format"), ChatOptionsError);
    std::string nested = "{}";
    for (int i = 0; i < 40; ++i) nested = R"({"type": "array", "items": )" + nested + "}";
    try {
        check_schema_budget(nested, "response_format");
        ADD_FAILURE() << "accepted";
    } catch (const ChatOptionsError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("nest more than 32 levels"));
    }
    // A repetition of a repeated group multiplies; written apart, they do not.
    EXPECT_THROW(check_schema_budget(R"({"type": "string", "pattern": "^(a{100}){20}$"})", "m"), ChatOptionsError);
    EXPECT_NO_THROW(check_schema_budget(R"({"type": "string", "pattern": "^a{100}b{20}(c{3}){4}$"})", "m"));
    // References are followed once, also when they point at themselves.
    EXPECT_NO_THROW(check_schema_budget(
        R"({"$defs": {"n": {"type": "object", "properties": {"next": {"$ref": "#/$defs/n"}}}}, "$ref": "#/$defs/n"})", "m"));
    EXPECT_THROW(check_schema_budget(R"({"$defs": {"s": {"type": "string", "minLength": 3, "maxLength": 1}}, "$ref": "#/$defs/s"})", "m"),
                 ChatOptionsError);
    // Bounds the converter would read wrongly.
    EXPECT_THROW(check_schema_budget(R"({"type": "string", "maxLength": 4294967298, "minLength": 3})", "m"), ChatOptionsError);
    EXPECT_THROW(check_schema_budget(R"({"type": "integer", "minimum": 1e30})", "m"), ChatOptionsError);
    EXPECT_THROW(check_schema_budget(R"({"type": "integer", "exclusiveMinimum": 4, "maximum": 4})", "m"), ChatOptionsError);
    EXPECT_NO_THROW(check_schema_budget(R"({"type": "number", "minimum": 1.5, "maximum": 1.5})", "m"));
}

}  // namespace
