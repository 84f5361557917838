#include "brightwick/rag/tfidf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

namespace rag = brightwick::rag;

namespace {

// Expected tokens were produced by the reference implementation's analyser (lower-casing, then the
// pattern (?u)\b\w\w+\b) on the same inputs.
TEST(Tokenize, MatchesTheReferenceTokeniser) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"Hello, World! x y_z 42 3.14", {"hello", "world", "y_z", "42", "14"}},
        // Capital sigma: final form at the end of a word, medial form before a cased letter even
        // across a full stop or an apostrophe (both are looked through).
        {"ΟΔΟΣ ΣΟΦΟΣ Σ ΑΣ.Σ", {"οδος", "σοφος", "ασ"}},
        {"ΑΣ'Σ", {"ασ"}},
        // U+0130 lower-cases to "i" plus a combining dot, which is no word character.
        {"İstanbul İİ", {"stanbul"}},
        {"naïve café Straße ﬁle", {"naïve", "café", "straße", "ﬁle"}},
        {"x²+y² ½ Ⅻ ①②", {"x²", "y²", "①②"}},
        {"日本語のテキスト 中文", {"日本語のテキスト", "中文"}},
        // Combining marks are no word characters either.
        {"क्षत्रिय हिन्दी", {"षत"}},
        {"tab\there\u00a0nbsp\u3000ideo", {"tab", "here", "nbsp", "ideo"}},
        {"don't can't e-mail", {"don", "can", "mail"}},
        {"ǅemal ǈ ǋ", {"ǆemal"}},
        // Ill-formed bytes separate tokens and never swallow the character after them.
        {"ab\xE2\x82" "cd\xFF" "ef\xC3", {"ab", "cd", "ef"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rag::tokenize(c.text), c.tokens) << c.text;
    EXPECT_EQ(rag::analyze("The cat, the HAT."),
              (std::vector<std::string>{"the", "cat", "the", "hat", "the cat", "cat the", "the hat"}));
}

// Text drawn from symbols whose tokens are known without a tokeniser: word runs of 1 to 40 symbols
// (ASCII letters of both cases, digits, "_", "é", "É") between runs of separators (space, "-", an
// em dash, a stray byte). Long runs cross the 16-byte blocks that ASCII text is read in, and
// non-ASCII letters land at every position of a block.
TEST(Tokenize, LongRunsAndEveryBlockPositionMatchTheirSymbols) {
    struct Symbol {
        const char* text;
        const char* lower;  // nullptr for a separator
    };
    const Symbol ascii[] = {{"a", "a"}, {"Q", "q"}, {"z", "z"}, {"Z", "z"}, {"0", "0"}, {"9", "9"}, {"_", "_"}};
    const Symbol accented[] = {{"é", "é"}, {"É", "é"}};
    const Symbol separators[] = {{" ", nullptr}, {"-", nullptr}, {"\xE2\x80\x94", nullptr}, {"\xFF", nullptr}};
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        std::vector<std::string> expected;
        const int runs = 1 + static_cast<int>(rng() % 12);
        for (int r = 0; r < runs; ++r) {
            const int seps = static_cast<int>(rng() % 3) + (r > 0 ? 1 : 0);
            for (int i = 0; i < seps; ++i) text += separators[rng() % std::size(separators)].text;
            const int len = 1 + static_cast<int>(rng() % 40);
            std::string token;
            for (int i = 0; i < len; ++i) {
                // Mostly ASCII, as in the documents the index holds.
                const Symbol& s = rng() % 8 == 0 ? accented[rng() % std::size(accented)] : ascii[rng() % std::size(ascii)];
                text += s.text;
                token += s.lower;
            }
            if (len >= 2) expected.push_back(token);
        }
        for (int i = static_cast<int>(rng() % 3); i > 0; --i) text += separators[rng() % std::size(separators)].text;
        ASSERT_EQ(rag::tokenize(text), expected) << text;
    }
}

// Vocabulary, idf and rows of the reference implementation (TfidfVectorizer(sublinear_tf=True,
// ngram_range=(1, 2), max_features=N)) on a corpus where the limit cuts through ties.
TEST(TfidfVectorizer, VocabularyLimitKeepsMostFrequentTermsTiesByTermOrder) {
    const std::vector<std::string> docs = {"bb aa cc", "aa bb", "cc dd ee", "ee ee ff", "aa bb cc"};
    constexpr double kIdf3 = 1.405465108108, kIdf2 = 1.693147180560, kIdf1 = 2.098612288668;
    struct Case {
        std::size_t max_features;
        std::vector<std::string> terms;
        std::vector<double> idf;
    };
    const Case cases[] = {
        {3, {"aa", "bb", "cc"}, {kIdf3, kIdf3, kIdf3}},
        {6, {"aa", "aa bb", "aa cc", "bb", "cc", "ee"}, {kIdf3, kIdf2, kIdf1, kIdf3, kIdf3, kIdf2}},
        {50'000,
         {"aa", "aa bb", "aa cc", "bb", "bb aa", "bb cc", "cc", "cc dd", "dd", "dd ee", "ee", "ee ee", "ee ff", "ff"},
         {kIdf3, kIdf2, kIdf1, kIdf3, kIdf1, kIdf1, kIdf3, kIdf1, kIdf1, kIdf1, kIdf2, kIdf1, kIdf1, kIdf1}},
    };
    for (const auto& c : cases) {
        rag::TfidfVectorizer v({.max_features = c.max_features});
        const rag::SparseMatrix m = v.fit_transform(docs);
        EXPECT_EQ(v.terms(), c.terms) << c.max_features;
        ASSERT_EQ(v.idf().size(), c.idf.size());
        for (std::size_t j = 0; j < c.idf.size(); ++j) EXPECT_NEAR(v.idf()[j], c.idf[j], 1e-9) << c.terms[j];
        EXPECT_EQ(m.rows, docs.size());
        EXPECT_EQ(m.cols, c.terms.size());
    }
    // Row "ee ee ff" over the full vocabulary: ee counted twice weighs (1 + ln 2) * idf.
    rag::TfidfVectorizer v;
    const rag::SparseMatrix m = v.fit_transform(docs);
    std::map<std::string, double> row;
    for (std::uint32_t j = 0; j < m.cols; ++j)
        for (auto k = m.col_starts[j]; k < m.col_starts[j + 1]; ++k)
            if (m.row_indices[k] == 3) row[v.terms()[j]] = m.values[k];
    const std::map<std::string, double> expected = {
        {"ee", 0.619256574}, {"ee ee", 0.453328908}, {"ee ff", 0.453328908}, {"ff", 0.453328908}};
    ASSERT_EQ(row.size(), expected.size());
    for (const auto& [term, value] : expected) EXPECT_NEAR(row[term], value, 1e-6) << term;
}

// A straightforward fit (maps of strings, full sorts) to check the counting-sort fit against, on a
// generated corpus large enough to grow the token table several times and to cut the vocabulary.
struct NaiveFit {
    std::vector<std::string> terms;
    std::vector<double> idf;
    std::vector<std::map<std::string, double>> rows;
};

struct NaiveCounts {
    std::size_t docs = 0;
    std::map<std::string, std::uint64_t> total, df;
    std::vector<std::map<std::string, std::uint64_t>> rows;
};

NaiveCounts naive_count(const std::vector<std::string>& docs) {
    NaiveCounts n;
    n.docs = docs.size();
    for (const auto& d : docs) {
        auto& c = n.rows.emplace_back();
        for (const auto& t : rag::analyze(d)) ++c[t];
        for (const auto& [t, k] : c) {
            n.total[t] += k;
            ++n.df[t];
        }
    }
    return n;
}

NaiveFit naive_fit(const NaiveCounts& n, std::size_t max_features) {
    std::vector<std::pair<std::string, std::uint64_t>> by_count(n.total.begin(), n.total.end());
    std::stable_sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (by_count.size() > max_features) by_count.resize(max_features);
    NaiveFit f;
    for (const auto& [t, k] : by_count) f.terms.push_back(t);
    std::sort(f.terms.begin(), f.terms.end());
    std::map<std::string, double> idf;
    for (const auto& t : f.terms) {
        f.idf.push_back(std::log((1.0 + n.docs) / (1.0 + static_cast<double>(n.df.at(t)))) + 1.0);
        idf[t] = f.idf.back();
    }
    for (const auto& c : n.rows) {
        auto& row = f.rows.emplace_back();
        double sum_sq = 0;
        for (const auto& [t, k] : c)
            if (auto it = idf.find(t); it != idf.end()) {
                const double w = (1.0 + std::log(static_cast<double>(k))) * it->second;
                row[t] = w;
                sum_sq += w * w;
            }
        for (auto& [t, w] : row) w /= std::sqrt(sum_sq);
    }
    return f;
}

TEST(TfidfVectorizer, FitAgreesWithAStraightforwardFit) {
    // Words drawn with a skewed distribution from 60,000 candidates, some with capitals, accents,
    // Cyrillic and digits, so that counts tie and words share prefixes ("ab" and "ab_c" order
    // against the pair "ab x").
    std::mt19937 rng(7);
    const std::vector<std::string> alphabet = {"a", "b", "c", "é", "ж", "Ж", "_", "1", "Z"};
    auto word = [&](std::uint32_t n) {
        std::string w = "w";
        do {
            w += alphabet[n % alphabet.size()];
            n /= static_cast<std::uint32_t>(alphabet.size());
        } while (n != 0);
        return w;
    };
    std::vector<std::string> docs;
    std::geometric_distribution<std::uint32_t> pick(0.0005);
    for (int d = 0; d < 1000; ++d) {
        std::string doc;
        const int len = 1 + static_cast<int>(rng() % 60);
        for (int i = 0; i < len; ++i) doc += word(std::min<std::uint32_t>(pick(rng), 59'999)) + (i % 7 == 6 ? ". " : " ");
        docs.push_back(doc);
    }
    docs.push_back("");  // a document without terms gives a zero row
    const NaiveCounts counts = naive_count(docs);
    for (std::size_t max_features : {std::size_t{50'000}, std::size_t{3'000}, std::size_t{1}}) {
        const NaiveFit expected = naive_fit(counts, max_features);
        rag::TfidfVectorizer v({.max_features = max_features});
        const rag::SparseMatrix m = v.fit_transform(docs);
        ASSERT_EQ(v.terms(), expected.terms) << max_features;
        for (std::size_t j = 0; j < expected.idf.size(); ++j) ASSERT_NEAR(v.idf()[j], expected.idf[j], 1e-12);
        std::vector<std::map<std::string, double>> rows(docs.size());
        for (std::uint32_t j = 0; j < m.cols; ++j)
            for (auto k = m.col_starts[j]; k < m.col_starts[j + 1]; ++k) rows[m.row_indices[k]][v.terms()[j]] = m.values[k];
        for (std::size_t d = 0; d < docs.size(); ++d) {
            ASSERT_EQ(rows[d].size(), expected.rows[d].size()) << "row " << d;
            for (const auto& [t, w] : expected.rows[d]) ASSERT_NEAR(rows[d][t], w, 1e-6) << t;
        }
    }
}

TEST(TfidfVectorizer, QueryVectorUsesTheFittedWeightsAndIgnoresUnknownTerms) {
    rag::TfidfVectorizer v;
    const rag::SparseMatrix m = v.fit_transform({"red apple", "green apple", "red car"});
    const rag::SparseVector q = v.transform("Red red APPLE banana");
    // red twice (1 + ln 2), apple once, "red apple" once, "red red" and banana unknown.
    std::map<std::string, double> w;
    for (auto [col, weight] : q) w[v.terms()[col]] = weight;
    const double red = (1 + std::log(2.0)) * v.idf()[v.column_of("red")];
    const double apple = v.idf()[v.column_of("apple")], pair = v.idf()[v.column_of("red apple")];
    const double norm = std::sqrt(red * red + apple * apple + pair * pair);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_NEAR(w["red"], red / norm, 1e-12);
    EXPECT_NEAR(w["apple"], apple / norm, 1e-12);
    EXPECT_NEAR(w["red apple"], pair / norm, 1e-12);
    EXPECT_TRUE(v.transform("banana split").empty());

    // Row 0 is "red apple" itself; row 2 shares only "red"; rows past the limit are not scored.
    auto scores = rag::cosine_scores(m, q, 3);
    std::sort(scores.begin(), scores.end());
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_GT(scores[0].second, scores[2].second);
    EXPECT_GT(scores[2].second, scores[1].second);
    EXPECT_EQ(rag::cosine_scores(m, q, 1).size(), 1u);
}

TEST(TfidfVectorizer, StoreWithoutTermsFitsAnEmptyVocabulary) {
    rag::TfidfVectorizer v;
    const rag::SparseMatrix m = v.fit_transform({"a", "? !", ""});
    EXPECT_TRUE(v.terms().empty());
    EXPECT_EQ(m.rows, 3u);
    EXPECT_EQ(m.nnz(), 0u);
    EXPECT_TRUE(v.transform("a b c words").empty());
}

// The rows of a fitted matrix as maps from term to weight.
std::vector<std::map<std::string, double>> rows_of(const rag::TfidfVectorizer& v, const rag::SparseMatrix& m) {
    std::vector<std::map<std::string, double>> rows(m.rows);
    for (std::uint32_t j = 0; j < m.cols; ++j)
        for (auto k = m.col_starts[j]; k < m.col_starts[j + 1]; ++k) rows[m.row_indices[k]][v.terms()[j]] = m.values[k];
    return rows;
}

// Tokens longer than 8 bytes that share their first 8 bytes, tokens that are a prefix of others,
// capitals and multi-byte letters: each counts apart and they sort by their bytes. The same fit
// from a reader that hands out every document in one reused buffer (so that no view outlives its
// call) is identical, bit for bit.
TEST(TfidfVectorizer, LongTokensSharingTheirFirstBytesAndReaderFitsAgree) {
    const std::vector<std::string> words = {
        "internationalization", "internationalisation", "International", "internationale", "internat",
        "internatx", "interna", "INTERNATIONAL_", "übergrößenträger", "übergrößenträgers", "übergröß",
        "abcdefgh", "abcdefgh0", "abcdefgg", "ab"};
    std::mt19937 rng(5);
    std::vector<std::string> docs;
    for (int d = 0; d < 300; ++d) {
        std::string doc;
        for (int i = 0, n = 1 + static_cast<int>(rng() % 12); i < n; ++i) doc += words[rng() % words.size()] + " ";
        docs.push_back(doc);
    }
    const NaiveCounts counts = naive_count(docs);
    for (std::size_t max_features : {std::size_t{50'000}, std::size_t{40}}) {
        const NaiveFit expected = naive_fit(counts, max_features);
        rag::TfidfVectorizer listed({.max_features = max_features});
        const rag::SparseMatrix m = listed.fit_transform(docs);
        ASSERT_EQ(listed.terms(), expected.terms) << max_features;
        const auto rows = rows_of(listed, m);
        for (std::size_t d = 0; d < docs.size(); ++d) {
            ASSERT_EQ(rows[d].size(), expected.rows[d].size()) << "row " << d;
            for (const auto& [t, w] : expected.rows[d]) ASSERT_NEAR(rows[d].at(t), w, 1e-6) << t;
        }

        rag::TfidfVectorizer read({.max_features = max_features});
        std::string buffer;
        std::size_t next = 0;
        const rag::SparseMatrix r = read.fit_transform_from([&](std::string_view& doc) {
            buffer.assign(64, '#');  // overwrites what the previous view showed
            if (next == docs.size()) return false;
            buffer = docs[next++];
            doc = buffer;
            return true;
        });
        EXPECT_EQ(read.terms(), listed.terms());
        EXPECT_EQ(read.idf(), listed.idf());
        EXPECT_EQ(r.rows, m.rows);
        EXPECT_EQ(r.col_starts, m.col_starts);
        EXPECT_EQ(r.row_indices, m.row_indices);
        EXPECT_EQ(r.values, m.values);
    }
}

// The best k of all scores, sorted by score and then by row, for every k (none, and more than
// there are), score floors and row limits, with rows that tie exactly (texts stored twice).
TEST(TfidfVectorizer, TopScoresAreTheBestOfAllScoresTiesGoingToTheLowerRow) {
    const std::vector<std::string> vocabulary = {"tea", "water", "green", "kettle", "boil", "leaf", "cup", "milk"};
    std::mt19937 rng(3);
    std::vector<std::string> docs;
    for (int d = 0; d < 80; ++d) {
        if (d % 5 == 4) {
            docs.push_back(docs[rng() % docs.size()]);  // a copy of an earlier text
            continue;
        }
        std::string doc;
        for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) doc += vocabulary[rng() % vocabulary.size()] + " ";
        docs.push_back(doc);
    }
    rag::TfidfVectorizer v;
    const rag::SparseMatrix m = v.fit_transform(docs);
    using Hit = std::pair<std::uint32_t, double>;
    bool saw_tie = false;
    for (const char* question : {"green tea", "tea", "kettle boil water", "milk cup tea leaf", "nothing known"}) {
        const rag::SparseVector q = v.transform(question);
        for (std::uint32_t limit : {m.rows, m.rows / 2, 1u}) {
            for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{10}, std::size_t{1000}}) {
                for (double floor : {1e-9, 0.3}) {
                    std::vector<Hit> expected = rag::cosine_scores(m, q, limit);
                    std::erase_if(expected, [&](const Hit& h) { return h.second < floor; });
                    std::sort(expected.begin(), expected.end(), [](const Hit& a, const Hit& b) {
                        return a.second != b.second ? a.second > b.second : a.first < b.first;
                    });
                    for (std::size_t i = 1; i < expected.size(); ++i) saw_tie |= expected[i].second == expected[i - 1].second;
                    if (expected.size() > k) expected.resize(k);
                    EXPECT_EQ(rag::top_scores(m, q, limit, k, floor), expected) << question << " k=" << k << " limit=" << limit;
                }
            }
        }
    }
    EXPECT_TRUE(saw_tie);
}

// Arrays below the size that is mapped on its own and above it, grown across it, copied, shrunk and
// swapped, keep their contents.
TEST(LargeArray, KeepsItsContentsAcrossTheSizeThatIsMappedOnItsOwn) {
    const std::size_t n = 3 * rag::kLargeArrayBytes / sizeof(std::uint64_t) + 17;
    auto value = [](std::size_t i) { return i * 0x9E3779B97F4A7C15ULL; };
    rag::LargeArray<std::uint64_t> grown;
    for (std::size_t i = 0; i < n; ++i) grown.push_back(value(i));
    rag::LargeArray<std::uint64_t> copy(grown);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(copy[i], value(i)) << i;
    grown.resize(5);
    grown.shrink_to_fit();
    rag::LargeArray<std::uint64_t> filled(2 * n, 7);
    filled.swap(copy);
    EXPECT_EQ(grown, (rag::LargeArray<std::uint64_t>{value(0), value(1), value(2), value(3), value(4)}));
    ASSERT_EQ(filled.size(), n);
    EXPECT_EQ(filled[n - 1], value(n - 1));
    ASSERT_EQ(copy.size(), 2 * n);
    EXPECT_TRUE(std::all_of(copy.begin(), copy.end(), [](std::uint64_t x) { return x == 7; }));
}

}  // namespace
