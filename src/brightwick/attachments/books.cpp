/*
 * Turns office documents, EPUB and FictionBook files into plain text, noting the offset where each
 * numbered slide or chapter begins. The public functions open a MuPDF context of their own, and
 * zip containers are measured before their parts are parsed. Small walker classes then go down the
 * XML trees and gather text in their `out`, while EPUB text comes from pages laid out by MuPDF.
 * The pieces pass through add_part, which alone writes the text and the starts, so the two stay in
 * step. Failures of MuPDF are turned into DocumentError at the outermost layer.
 */
#include "brightwick/attachments/books.h"

#include "brightwick/attachments/mupdf_support.h"
#include "brightwick/core/number_text.h"
#include "brightwick/utils/paths.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace brightwick::attachments {
namespace fs = std::filesystem;
namespace {
using namespace mupdf;

using Archive = Owned<fz_archive, fz_drop_archive>;
using Xml = Owned<fz_xml, fz_drop_xml>;

// A tag or attribute name without its namespace prefix ("w:p" and "p" alike).
std::string_view local(const char* name) {
    // The last colon counts, and a name without one is returned whole. The view points into `name`
    // and lives no longer than the tree that holds it.
    const char* colon = std::strrchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

// Text nodes have no tag and so match no name, which lets callers test any sibling without looking
// at its kind first.
bool named(fz_xml* node, std::string_view name) {
    const char* tag = fz_xml_tag(node);
    return tag != nullptr && local(tag) == name;
}

// The value of attribute `name` (with or without a namespace prefix), or nothing.
const char* attribute(fz_xml* node, const char* prefixed, const char* plain) {
    // The prefixed spelling wins when both are present; the result is null when neither is.
    const char* value = fz_xml_att(node, prefixed);
    return value != nullptr ? value : fz_xml_att(node, plain);
}

// Looks at direct children and not deeper, and gives null when none matches, so callers test the
// result before walking on.
fz_xml* first_child(fz_xml* node, std::string_view name) {
    for (fz_xml* child = fz_xml_down(node); child != nullptr; child = fz_xml_next(child))
        if (named(child, name)) return child;
    return nullptr;
}

// Every text of the subtree, in order.
void append_all_text(fz_xml* node, std::string& out) {
    for (fz_xml* child = fz_xml_down(node); child != nullptr; child = fz_xml_next(child)) {
        // A node is either text or an element: text is taken as it stands, an element is entered
        // for the text below it.
        if (const char* text = fz_xml_text(child)) {
            out += text;
        } else {
            append_all_text(child, out);
        }
    }
}

// A cell's text on one line: its paragraphs joined by spaces.
std::string one_line(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Trailing newlines are gone by now, so "a\nb\n" becomes "a b" with no space at the end.
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// A table row's cells named `cell_name`, each read by a `Text` walker onto one line, separated by tabs.
template <class Text>
std::string table_row(fz_xml* row, std::string_view cell_name) {
    std::string line;
    bool first = true;
    for (fz_xml* cell = fz_xml_down(row); cell != nullptr; cell = fz_xml_next(cell)) {
        if (!named(cell, cell_name)) continue;
        // A fresh walker for each cell keeps its text apart from the cells before it. A table
        // nested in the cell is read by the same walker, and its rows end up on this one line as
        // well.
        Text text;
        text.blocks(cell);
        // The test is on `first` and not on an empty `line`, so empty cells keep their column: the
        // cells "" and "x" give "\tx".
        if (!first) line += '\t';
        line += one_line(std::move(text.out));
        first = false;
    }
    return line;
}

// Word's and PowerPoint's XML (WordprocessingML and DrawingML share the names that hold text):
// paragraphs `p` of runs whose text is in `t`, `tab` and `br` inside them, tables `tbl` of rows `tr`
// of cells `tc`. Deleted text of tracked changes and field codes are not text of the document; of
// the alternatives for newer and older readers, the first is taken.
class OfficeXmlText {
public:
    std::string out;

    // Elements that are neither known nor skipped are entered, so paragraphs are found under any
    // wrapper without a list of wrappers. Text outside a paragraph is not collected.
    void blocks(fz_xml* node) {
        for (fz_xml* child = fz_xml_down(node); child != nullptr; child = fz_xml_next(child)) {
            const char* tag = fz_xml_tag(child);
            if (tag == nullptr) continue;  // white space between elements
            const std::string_view name = local(tag);
            if (name == "p") {
                paragraph(child);
            } else if (name == "tbl") {
                table(child);
            } else if (name == "AlternateContent") {
                // The alternatives hold the same content in different forms, so reading more than
                // one would repeat the text. Without a `Choice` the element adds nothing.
                if (fz_xml* choice = first_child(child, "Choice")) blocks(choice);
            } else if (!skipped(name)) {
                blocks(child);
            }
        }
    }

private:
    // The property elements must be left out as well as the deleted text: a paragraph's `pPr` can
    // define tab stops in elements named `tab`, which runs() would otherwise write as tab
    // characters. Text under `moveFrom` appears again at the place it was moved to.
    static bool skipped(std::string_view name) {
        return name == "instrText" || name == "delText" || name == "del" || name == "moveFrom" || name == "rPr" ||
               name == "pPr" || name == "sectPr";
    }

    // The line is complete before anything from a text box is added, so a box never splits the
    // sentence it is anchored in. An empty paragraph still gives an empty line.
    void paragraph(fz_xml* node) {
        std::string line, after;
        runs(node, line, after);
        out += line;
        out += '\n';
        out += after;
    }

    // The text of a paragraph's runs into `line`; paragraphs of text boxes anchored in it into `after`.
    void runs(fz_xml* node, std::string& line, std::string& after) {
        for (fz_xml* child = fz_xml_down(node); child != nullptr; child = fz_xml_next(child)) {
            const char* tag = fz_xml_tag(child);
            if (tag == nullptr) continue;
            const std::string_view name = local(tag);
            if (name == "t") {
                // Run text is taken from `t` elements alone; white space between the other
                // elements has no tag and is passed over above.
                append_all_text(child, line);
            } else if (name == "tab") {
                line += '\t';
            } else if (name == "br" || name == "cr") {
                line += '\n';
            } else if (name == "AlternateContent") {
                if (fz_xml* choice = first_child(child, "Choice")) runs(choice, line, after);
            } else if (name == "txbxContent") {
                // A box holds whole paragraphs and tables, so it gets a walker of its own. With
                // "a", a box holding "X", then "b" in one paragraph, `line` becomes "ab" and
                // `after` "X\n", and paragraph() writes "ab\nX\n".
                OfficeXmlText box;
                box.blocks(child);
                after += box.out;
            } else if (!skipped(name)) {
                runs(child, line, after);
            }
        }
    }

    void table(fz_xml* node) {
        for (fz_xml* row = fz_xml_down(node); row != nullptr; row = fz_xml_next(row)) {
            // Children that are not rows, such as the table's properties and its column grid, are
            // passed over.
            if (!named(row, "tr")) continue;
            out += table_row<OfficeXmlText>(row, "tc");
            out += '\n';
        }
    }
};

// OpenDocument's XML: paragraphs `p` and headings `h` (in lists too), spaces coded as `s`, `tab` and
// `line-break` inside them, tables of rows of cells. Speaker notes, tracked deletions and
// declarations hold no text of the document.
class OpenDocumentText {
public:
    std::string out;

    // Lists, sections and frames have no case of their own: they are entered like any unknown
    // element until a paragraph, heading or table turns up.
    void blocks(fz_xml* node) {
        for (fz_xml* child = fz_xml_down(node); child != nullptr; child = fz_xml_next(child)) {
            const char* tag = fz_xml_tag(child);
            if (tag == nullptr) continue;
            const std::string_view name = local(tag);
            if (name == "p" || name == "h") {
                paragraph(child);
            } else if (name == "table") {
                table(child);
            } else if (!skipped(name)) {
                blocks(child);
            }
        }
    }

private:
    // A note's citation mark is skipped but the note itself is not, so its body is still reached
    // through spans().
    static bool skipped(std::string_view name) {
        return name == "notes" || name == "tracked-changes" || name == "sequence-decls" || name == "forms" ||
               name == "variable-decls" || name == "user-field-decls" || name == "note-citation" ||
               name == "annotation";
    }

    void paragraph(fz_xml* node) {
        std::string line, after;
        // `after` collects paragraphs found inside this one, such as those of frames and notes;
        // they are written once the line has ended.
        spans(node, line, after);
        out += line;
        out += '\n';
        out += after;
    }

    void spans(fz_xml* node, std::string& line, std::string& after) {
        for (fz_xml* child = fz_xml_down(node); child != nullptr; child = fz_xml_next(child)) {
            // Here text stands directly in the paragraph and its spans, with no element like
            // Word's `t` around it. Text nodes must be dealt with first, because they have no tag
            // for the name lookup below.
            if (const char* text = fz_xml_text(child)) {
                line += text;
                continue;
            }
            const std::string_view name = local(fz_xml_tag(child));
            if (name == "s") {
                const char* count = attribute(child, "text:c", "c");
                // The count comes from the file and is held to 1 to 1000, so that a tiny element
                // cannot ask for a huge string: "3" gives three spaces, "0" or a word gives one,
                // "5000" gives 1000. Without the attribute it is one space.
                const int n = count != nullptr ? std::clamp(std::atoi(count), 1, 1000) : 1;
                line.append(static_cast<std::size_t>(n), ' ');
            } else if (name == "tab") {
                line += '\t';
            } else if (name == "line-break") {
                line += '\n';
            } else if (name == "p" || name == "h" || name == "text-box" || name == "note-body") {
                // Paragraphs inside a paragraph (frames, notes) follow it.
                OpenDocumentText inner;
                // blocks() looks at the children of the node it is given, so a paragraph passed to
                // it would lose its own text; paragraphs and headings go to paragraph() directly.
                // Boxes and note bodies are containers and go to blocks().
                if (name == "p" || name == "h") {
                    inner.paragraph(child);
                } else {
                    inner.blocks(child);
                }
                after += inner.out;
            } else if (!skipped(name)) {
                spans(child, line, after);
            }
        }
    }

    void table(fz_xml* node) {
        for (fz_xml* child = fz_xml_down(node); child != nullptr; child = fz_xml_next(child)) {
            // Rows may sit inside header or grouping elements. The recursion writes to the same
            // `out`, so they keep their order in the table.
            if (named(child, "table-header-rows") || named(child, "table-rows") || named(child, "table-row-group")) {
                table(child);
                continue;
            }
            if (!named(child, "table-row")) continue;
            out += table_row<OpenDocumentText>(child, "table-cell");
            out += '\n';
        }
    }
};

// Declared ahead because FictionBookText calls it; the definition follows the archive helpers.
void add_part(DocumentPages& out, std::string text, std::optional<int> number);

// FictionBook's XML: each section of the book's body a chapter, its text in paragraphs `p`, verse
// lines `v`, subtitles and authors' lines, titles and epigraphs included; pictures and the bodies
// of notes and comments left out.
class FictionBookText {
public:
    DocumentPages out;

    // Chapters are the direct `section` children of a body, numbered on across several bodies.
    // Sections nested in them are read by lines() as part of the outer chapter and get no number.
    void book(fz_xml* root) {
        int chapter = 0;
        std::string before;  // the body's own title and epigraphs go with its first chapter
        for (fz_xml* body = fz_xml_down(root); body != nullptr; body = fz_xml_next(body)) {
            if (!named(body, "body")) continue;
            const char* kind = fz_xml_att(body, "name");
            if (kind != nullptr && (std::strcmp(kind, "notes") == 0 || std::strcmp(kind, "comments") == 0)) continue;
            for (fz_xml* part = fz_xml_down(body); part != nullptr; part = fz_xml_next(part)) {
                if (fz_xml_tag(part) == nullptr) continue;
                std::string text;
                // Only the part's children are examined here, so a title or a section is read
                // through the paragraphs inside it.
                lines(part, text);
                if (!named(part, "section")) {
                    before += text;
                    continue;
                }
                // The number goes up even when add_part drops a blank section, so with an empty
                // first section the second is still chapter 2.
                add_part(out, before + text, ++chapter);
                before.clear();
            }
        }
        // Text with no section after it would be lost without this: it goes under the last
        // chapter's number, or under 1 when the book has no sections. The same number may
        // therefore start twice.
        if (!before.empty()) add_part(out, std::move(before), chapter > 0 ? chapter : 1);
        out.page_count = chapter;
    }

private:
    // Titles, epigraphs, poems and inner sections are entered as unknown elements until a line
    // element is met, which is then taken with all its inline markup and ended by a newline.
    static void lines(fz_xml* node, std::string& text) {
        for (fz_xml* child = fz_xml_down(node); child != nullptr; child = fz_xml_next(child)) {
            const char* tag = fz_xml_tag(child);
            if (tag == nullptr) continue;
            const std::string_view name = local(tag);
            if (name == "p" || name == "v" || name == "subtitle" || name == "text-author") {
                append_all_text(child, text);
                text += '\n';
            } else if (name == "empty-line") {
                text += '\n';
            } else if (name != "image" && name != "binary") {
                lines(child, text);
            }
        }
    }

};

// Shifting by 20 divides by 1,048,576 and drops the remainder, so kMaxUnpackedBytes reads "256
// MiB".
std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Unpacks every entry of `archive` once, keeping nothing, and refuses it past the limits: MuPDF's
// readers later read entries whole, and a small file may unpack to gigabytes.
void check_container(fz_context* ctx, fz_archive* archive) {
    // The number of entries is tested before any is opened, so a container with too many parts
    // costs no unpacking.
    const int count = guarded(ctx, "cannot list the parts", [&] { return fz_count_archive_entries(ctx, archive); });
    if (count > kMaxEntries)
        throw DocumentError("The file holds " + text::grouped_integer(count) + " parts; Quillon reads documents of at most " +
                            text::grouped_integer(kMaxEntries) + ".");
    std::uint64_t total = 0;
    // One 64 KiB buffer serves all entries, so memory use here does not grow with the size of the
    // parts.
    std::vector<unsigned char> buffer(std::size_t{1} << 16);
    for (int i = 0; i < count; ++i) {
        const char* name = guarded(ctx, "cannot list the parts", [&] { return fz_list_archive_entry(ctx, archive, i); });
        if (name == nullptr) continue;
        Stream entry(ctx, guarded(ctx, "cannot open a part", [&] { return fz_open_archive_entry(ctx, archive, name); }));
        for (;;) {
            const std::size_t n = guarded(ctx, "cannot unpack a part",
                                          [&] { return fz_read(ctx, entry.get(), buffer.data(), buffer.size()); });
            if (n == 0) break;
            // The bytes really unpacked are added up over all entries, not the sizes the archive
            // states. Testing after each read stops the work at most one buffer past the limit.
            total += n;
            if (total > kMaxUnpackedBytes)
                throw DocumentError("The file unpacks to more than " + megabytes(kMaxUnpackedBytes) +
                                    "; Quillon reads at most " + megabytes(kMaxUnpackedBytes) + " of a document.");
        }
    }
}

bool has_entry(fz_context* ctx, fz_archive* archive, const std::string& name) {
    return guarded(ctx, "cannot list the parts", [&] { return fz_has_archive_entry(ctx, archive, name.c_str()); }) != 0;
}

// The XML of entry `name`, parsed (white space kept: it is text in a run of Word's).
Xml parse_entry(fz_context* ctx, fz_archive* archive, const std::string& name) {
    Buffer bytes(ctx, guarded(ctx, "cannot unpack a part",
                              [&] { return fz_read_archive_entry(ctx, archive, name.c_str()); }));
    return Xml(ctx, guarded(ctx, ("cannot read the XML of " + name).c_str(),
                            [&] { return fz_parse_xml(ctx, bytes.get(), 1); }));
}

// One relationship of a part: its id, its type and the part it points at (a path in the archive).
struct Relationship {
    // `type` is empty when the file gives none; an entry without an id or a target is not kept at
    // all.
    std::string id, type, target;
};

// The relationships in the .rels XML `rels` of a part in folder `base` ("ppt/", "").
std::vector<Relationship> relationships(fz_context* ctx, fz_archive* archive, const std::string& rels,
                                        const std::string& base) {
    std::vector<Relationship> out;
    // A missing .rels part is no error: the empty list sends the callers to their fallbacks.
    if (!has_entry(ctx, archive, rels)) return out;
    const Xml xml = parse_entry(ctx, archive, rels);
    fz_xml* root = fz_xml_root(xml.get());
    if (root == nullptr) return out;
    for (fz_xml* r = fz_xml_down(root); r != nullptr; r = fz_xml_next(r)) {
        if (!named(r, "Relationship")) continue;
        const char* id = fz_xml_att(r, "Id");
        const char* target = fz_xml_att(r, "Target");
        const char* type = fz_xml_att(r, "Type");
        if (id == nullptr || target == nullptr) continue;
        // A leading slash means the root of the archive, whose entry names have no slash in front.
        // "/ppt/slides/slide1.xml" loses it, and "slides/slide1.xml" with base "ppt/" becomes the
        // same "ppt/slides/slide1.xml".
        out.push_back({id, type != nullptr ? type : "", target[0] == '/' ? std::string(target + 1) : base + target});
    }
    return out;
}

std::string main_part_of_word(fz_context* ctx, fz_archive* archive) {
    // The type is a long URI whose beginning differs between variants of the format, so its ending
    // is compared. The first match wins, and the usual path serves when there is none.
    for (const Relationship& r : relationships(ctx, archive, "_rels/.rels", ""))
        if (r.type.ends_with("/officeDocument")) return r.target;
    return "word/document.xml";
}

// The slides' parts in the presentation's order: as its list of slides names them, or (without
// one) by their numbers.
std::vector<std::string> slide_parts(fz_context* ctx, fz_archive* archive) {
    std::vector<std::string> parts;
    if (has_entry(ctx, archive, "ppt/presentation.xml")) {
        const auto rels = relationships(ctx, archive, "ppt/_rels/presentation.xml.rels", "ppt/");
        const Xml xml = parse_entry(ctx, archive, "ppt/presentation.xml");
        fz_xml* root = fz_xml_root(xml.get());
        fz_xml* list = root != nullptr ? first_child(root, "sldIdLst") : nullptr;
        for (fz_xml* slide = list != nullptr ? fz_xml_down(list) : nullptr; slide != nullptr; slide = fz_xml_next(slide)) {
            // The list names slides by relationship id, not by path, so each id is looked up in
            // `rels`. An id without a relationship adds no slide.
            const char* id = named(slide, "sldId") ? fz_xml_att(slide, "r:id") : nullptr;
            if (id == nullptr) continue;
            for (const Relationship& r : rels)
                if (r.id == id) parts.push_back(r.target);
        }
    }
    // The numbers in the file names are a last resort: they need not follow the order in which the
    // slides are shown.
    if (!parts.empty()) return parts;
    std::vector<std::pair<int, std::string>> numbered;
    const int count = guarded(ctx, "cannot list the parts", [&] { return fz_count_archive_entries(ctx, archive); });
    for (int i = 0; i < count; ++i) {
        const char* name = guarded(ctx, "cannot list the parts", [&] { return fz_list_archive_entry(ctx, archive, i); });
        if (name == nullptr) continue;
        const std::string_view n(name);
        constexpr std::string_view kPrefix = "ppt/slides/slide";
        if (!n.starts_with(kPrefix) || !n.ends_with(".xml")) continue;
        // Cuts the prefix and the four characters of ".xml", so "ppt/slides/slide12.xml" leaves
        // "12". The prefix and the ending cannot overlap, so the length does not go below zero.
        const std::string digits(n.substr(kPrefix.size(), n.size() - kPrefix.size() - 4));
        // At most six digits are accepted, which keeps std::stoi within the range of int.
        if (digits.empty() || digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
        numbered.emplace_back(std::stoi(digits), std::string(n));
    }
    // Sorting on the number puts slide2 before slide10; the names alone would sort the other way
    // round.
    std::sort(numbered.begin(), numbered.end());
    for (auto& [number, name] : numbered) parts.push_back(std::move(name));
    return parts;
}

// An OpenDocument whose parts are encrypted says so in its manifest.
bool encrypted_opendocument(fz_context* ctx, fz_archive* archive) {
    if (!has_entry(ctx, archive, "META-INF/manifest.xml")) return false;
    Buffer bytes(ctx, guarded(ctx, "cannot unpack a part",
                              [&] { return fz_read_archive_entry(ctx, archive, "META-INF/manifest.xml"); }));
    unsigned char* data = nullptr;
    // `data` points into the buffer's own storage and has no terminator to rely on, so the search
    // uses the size and must finish while `bytes` is alive.
    const std::size_t size = fz_buffer_storage(ctx, bytes.get(), &data);
    return std::string_view(reinterpret_cast<const char*>(data), size).find("encryption-data") != std::string_view::npos;
}

// Trailing newlines and spaces are trimmed and a blank part leaves no trace, neither text nor
// start. A part without a number, as for text documents, adds text alone.
void add_part(DocumentPages& out, std::string text, std::optional<int> number) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text::is_blank(text)) return;
    if (!out.text.empty()) out.text += '\n';
    // The start is taken after the separating newline and before the text, so it points at the
    // part's first byte. With "ab" already there, adding "c" as part 2 records offset 3 and gives
    // "ab\nc". Text is added at the end only, so earlier offsets stay valid.
    if (number) out.page_starts.push_back({out.text.size(), *number});
    out.text += text::to_valid_utf8(text);
}

// These names are set into sentences for the sender; the messages in read_office choose "a" or
// "an" to suit them.
const char* format_name(OfficeFormat format) {
    switch (format) {
    case OfficeFormat::docx: return "Word document";
    case OfficeFormat::odt: return "OpenDocument text";
    case OfficeFormat::pptx: return "PowerPoint presentation";
    case OfficeFormat::odp: return "OpenDocument presentation";
    }
    return "document";
}

DocumentPages read_office(fz_context* ctx, fz_stream* file, OfficeFormat format) {
    const bool zip = guarded(ctx, "cannot read the file", [&] { return fz_is_zip_archive(ctx, file); }) != 0;
    // A Word or PowerPoint file saved with a password is not a zip archive at all, which is why
    // the message mentions both causes.
    if (!zip)
        throw DocumentError(std::string("The file is not ") + (format == OfficeFormat::odt || format == OfficeFormat::odp ? "an " : "a ") +
                            format_name(format) + " that can be read: it may be damaged, or protected by a password.");
    Archive archive(ctx, guarded(ctx, "cannot open the file", [&] { return fz_open_zip_archive_with_stream(ctx, file); }));
    fz_archive* a = archive.get();
    check_container(ctx, a);

    DocumentPages out;
    if (format == OfficeFormat::docx) {
        const std::string part = main_part_of_word(ctx, a);
        if (!has_entry(ctx, a, part)) throw DocumentError("The file is not a Word document: it has no document part.");
        // The tree belongs to `xml`, and `root` and the nodes below it are plain pointers into it,
        // so `xml` has to stay in scope while the walker runs.
        const Xml xml = parse_entry(ctx, a, part);
        OfficeXmlText text;
        if (fz_xml* root = fz_xml_root(xml.get())) text.blocks(root);
        add_part(out, std::move(text.out), std::nullopt);
        return out;
    }
    if (format == OfficeFormat::pptx) {
        const std::vector<std::string> slides = slide_parts(ctx, a);
        // Counts all slides in the list, including blank ones and those whose part is absent, so
        // it may exceed the number of starts.
        out.page_count = static_cast<int>(slides.size());
        for (std::size_t i = 0; i < slides.size(); ++i) {
            // The loop index still advances, so later slides keep their numbers: with the second
            // of three parts absent, the text is marked 1 and 3. The number is the place in the
            // presentation, not the digits in the part's name.
            if (!has_entry(ctx, a, slides[i])) continue;
            const Xml xml = parse_entry(ctx, a, slides[i]);
            OfficeXmlText text;
            if (fz_xml* root = fz_xml_root(xml.get())) text.blocks(root);
            add_part(out, std::move(text.out), static_cast<int>(i + 1));
        }
        return out;
    }
    // An encrypted OpenDocument is still a valid zip with a content.xml in it, so this test has to
    // come before the parsing, which would report the file as damaged.
    if (encrypted_opendocument(ctx, a))
        throw DocumentError("The document is protected by a password; Quillon cannot read it.");
    if (!has_entry(ctx, a, "content.xml"))
        throw DocumentError(std::string("The file is not an ") + format_name(format) + ": it has no content part.");
    const Xml xml = parse_entry(ctx, a, "content.xml");
    fz_xml* root = fz_xml_root(xml.get());
    // Style and font declarations are siblings of `body` and are left out by starting here. A
    // document without a body gives an empty result, not an error.
    fz_xml* body = root != nullptr ? first_child(root, "body") : nullptr;
    if (body == nullptr) return out;
    if (format == OfficeFormat::odt) {
        OpenDocumentText text;
        text.blocks(body);
        add_part(out, std::move(text.out), std::nullopt);
        return out;
    }
    fz_xml* presentation = first_child(body, "presentation");
    int number = 0;
    for (fz_xml* page = presentation != nullptr ? fz_xml_down(presentation) : nullptr; page != nullptr;
         page = fz_xml_next(page)) {
        if (!named(page, "page")) continue;
        OpenDocumentText text;
        text.blocks(page);
        // Blank slides use up a number too, so the numbers agree with the page count set below.
        add_part(out, std::move(text.out), ++number);
    }
    out.page_count = number;
    return out;
}

// MuPDF's failures as the sentence the sender reads (the details go to the log).
template <class F>
DocumentPages readable(const char* kind, F&& read) {
    try {
        // A DocumentError thrown inside is not a PdfError and passes through unchanged, so its
        // more precise sentence reaches the sender.
        return read();
    } catch (const PdfError& e) {
        logger()->info("A {} could not be read: {}", kind, e.what());
        throw DocumentError(std::string("The ") + kind + " could not be read; the file may be damaged.");
    }
}

}  // namespace

DocumentPages extract_office(const fs::path& path, OfficeFormat format) {
    return readable(format_name(format), [&] {
        // Declared first so that it is destroyed last: the handles below are released through
        // `ctx`, also when an exception leaves the lambda.
        const Context context;
        fz_context* ctx = context.get();
        const std::string name = paths::utf8_path(path);
        Stream file(ctx, guarded(ctx, "cannot open the file", [&] { return fz_open_file(ctx, name.c_str()); }));
        return read_office(ctx, file.get(), format);
    });
}

DocumentPages extract_office_bytes(const std::string& bytes, OfficeFormat format) {
    return readable(format_name(format), [&] {
        const Context context;
        fz_context* ctx = context.get();
        // The stream reads straight from the caller's string without a copy; that holds because
        // all reading is done before this function returns.
        Stream file(ctx, guarded(ctx, "cannot open the bytes", [&] {
                        return fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
                    }));
        return read_office(ctx, file.get(), format);
    });
}

DocumentPages extract_book(const fs::path& path, BookFormat format) {
    return readable("book", [&] {
        const Context context;
        fz_context* ctx = context.get();
        const std::string name = paths::utf8_path(path);
        if (format == BookFormat::epub) {
            // This stream and the archive serve the checks alone and are closed at the end of the
            // block; the book is opened again by name further down.
            Stream file(ctx, guarded(ctx, "cannot open the file", [&] { return fz_open_file(ctx, name.c_str()); }));
            if (guarded(ctx, "cannot read the file", [&] { return fz_is_zip_archive(ctx, file.get()); }) == 0)
                throw DocumentError("The file is not an EPUB book that can be read: it may be damaged.");
            Archive archive(ctx, guarded(ctx, "cannot open the book",
                                         [&] { return fz_open_zip_archive_with_stream(ctx, file.get()); }));
            check_container(ctx, archive.get());
        }
        if (format == BookFormat::fb2) {
            Buffer bytes(ctx, guarded(ctx, "cannot read the book", [&] { return fz_read_file(ctx, name.c_str()); }));
            // The 0 lets the parser drop white space between elements, where parse_entry passes 1
            // to keep it.
            const Xml xml(ctx, guarded(ctx, "cannot read the book's XML", [&] { return fz_parse_xml(ctx, bytes.get(), 0); }));
            fz_xml* root = fz_xml_root(xml.get());
            if (root == nullptr || !named(root, "FictionBook"))
                throw DocumentError("The file is not a FictionBook (FB2) book: it may be damaged.");
            FictionBookText book;
            book.book(root);
            // `out` is a member of a local object, so it would be copied without the explicit
            // move.
            return std::move(book.out);
        }
        const OpenDocument doc(ctx, name, "application/epub+zip");
        if (guarded(ctx, "cannot read the book", [&] { return fz_needs_password(ctx, doc.get()); }) != 0)
            throw DocumentError("The book is protected by a password; Quillon cannot read it.");
        // EPUB text has no fixed pages: they come from the layout size, so this must run before
        // pages are counted or loaded.
        guarded(ctx, "cannot lay out the book",
                [&] { fz_layout_document(ctx, doc.get(), kLayoutWidth, kLayoutHeight, kLayoutEm); });
        const int chapters = guarded(ctx, "cannot read the book", [&] { return fz_count_chapters(ctx, doc.get()); });
        DocumentPages out;
        out.page_count = chapters;
        for (int c = 0; c < chapters; ++c) {
            const int pages =
                guarded(ctx, "cannot read a chapter", [&] { return fz_count_chapter_pages(ctx, doc.get(), c); });
            std::string chapter;
            for (int p = 0; p < pages; ++p) {
                // Released at the end of each round, so one page handle is held at a time however
                // long the chapter is.
                Page page(ctx, guarded(ctx, "cannot read a chapter",
                                       [&] { return fz_load_chapter_page(ctx, doc.get(), c, p); }));
                std::string text = page_text(ctx, page.get());
                // Blank pages are passed over before the separator is added, so they leave no
                // empty lines in the chapter.
                if (text::is_blank(text)) continue;
                if (!chapter.empty()) chapter += '\n';
                chapter += text;
            }
            // MuPDF counts chapters from 0 and the result from 1. A chapter without text is
            // dropped by add_part, but those after it keep their numbers.
            add_part(out, std::move(chapter), c + 1);
        }
        return out;
    });
}

}  // namespace brightwick::attachments
