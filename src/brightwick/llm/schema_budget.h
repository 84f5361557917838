// Limits on what a JSON schema given with a request (a response format, a tool's parameters) may
// ask of the grammar that enforces it, and on the grammar itself, checked before llama.cpp builds
// anything from them. llama.cpp's converter and grammar parser trust their input: bounds that
// contradict each other make the parser add rules without end, large alternations make every
// sampled token slow for minutes, and a grammar the parser refuses ends the request with a failure
// (and the whole grammar written to the standard error). A schema or grammar over these limits is
// refused with ChatOptionsError naming the member at fault, in one line.
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace brightwick::llm {

// How deeply schemas may nest (through properties, items, alternatives and references).
inline constexpr int kMaxSchemaDepth = 32;
// How many schemas the converter may visit for one schema (a list of types visits its schema once
// per type, so this counts visits, not objects).
inline constexpr std::size_t kMaxSchemaVisits = 2000;
// Alternatives of one choice (the values of an enum, the entries of oneOf or anyOf, the branches of
// one group of a pattern), and of all the choices of one schema together.
inline constexpr std::size_t kMaxChoiceAlternatives = 256;
inline constexpr std::size_t kMaxSchemaAlternatives = 1024;
// Properties of one object, and how many of them may be optional (the converter's rule for optional
// properties grows with the cube of their number).
inline constexpr std::size_t kMaxProperties = 256;
inline constexpr std::size_t kMaxOptionalProperties = 64;
// The most repetitions a bound may require (minLength, minItems, a pattern's {m,n}), also when
// repetitions nest inside a pattern.
inline constexpr long long kMaxRequiredRepetitions = 1000;
// The longest pattern, in bytes.
inline constexpr std::size_t kMaxPatternBytes = 16 * 1024;
// The magnitude integer bounds may have.
inline constexpr long long kMaxIntegerBound = 1000000000000000000LL;
// The largest grammar handed to llama.cpp's sampler, in bytes.
inline constexpr std::size_t kMaxGrammarBytes = 256 * 1024;

// Throws ChatOptionsError ("<member path>: <why>") when `schema` (JSON text of an object) asks for
// something no value can satisfy (a minimum above its maximum, in lengths, items, properties,
// integers or a pattern's repetitions and ranges), something the grammar cannot hold (a NUL in a
// pattern, bounds out of range), or more than the limits above. Text that is not a JSON object is
// left to the converter's own checks.
void check_schema_budget(const std::string& schema, const std::string& member);

// Throws ChatOptionsError naming `member` when the GBNF text `grammar` is larger than
// kMaxGrammarBytes or is one that llama.cpp's grammar parser would refuse or expand without end
// (a repetition whose maximum is below its minimum, more repetitions than the parser takes, a
// backwards character range, a NUL byte, a rule used but never defined, text it cannot read).
void check_grammar_budget(const std::string& grammar, const std::string& member);

// llama.cpp's text of a failure, for a refusal: its line breaks become "; ", so the refusal (and its
// line in the log) stays one line.
std::string one_line(const std::string& text);

}  // namespace brightwick::llm
