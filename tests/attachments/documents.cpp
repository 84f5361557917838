// Small books and office documents in each format, written from scratch: the words of a field guide
// to birds, laid out the way each format's writers lay them out.
#include "attachments/fixtures.h"

#include <string>
#include <vector>

namespace quillon::testing::documents {
namespace {

// Builds the parts of small documents as strings, so that tests need no sample files. The
// constants and the helpers in the unnamed namespace supply the XML prolog, the namespaces and the
// markup around a piece of text; the public builders join them into part lists for a ZIP writer,
// except fb2(), which returns one XML string. Text is spliced in without escaping, so it must
// already be valid XML content. Words such as DELETED, HEADER TEXT and SPEAKER NOTES sit where a
// reader would not see them, and the tests check that they stay out of the result.
const std::string kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
// These strings are constructed during program start-up, in an order that is unspecified relative
// to other source files, so the builders must not be called from another file's static
// initialisers.
const std::string kOdfNs =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\"";

// `runs` is finished markup, not plain text, which lets a caller mix runs, deletions, tabs and
// breaks in one paragraph. The properties element has to be the first child of w:p.
std::string word_paragraph(const std::string& runs) { return "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr>" + runs + "</w:p>"; }
// Without xml:space="preserve" a reader may drop spaces at the edges of a run, and "The heron "
// followed by "waits" would become "The heronwaits".
std::string word_run(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }

// OpenDocument records encryption for each file entry, so `extra` goes inside the entry of
// content.xml. Left empty, it gives the manifest of an ordinary document.
std::string odf_manifest(const std::string& mime, const std::string& extra = "") {
    return kXml + "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
                  "<manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\"" + mime + "\"/>"
                  "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\">" + extra +
           "</manifest:file-entry></manifest:manifest>";
}

std::string slide(const std::string& text) {
    return kXml +
           "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
           "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody>"
           "<a:bodyPr/><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

}  // namespace

std::vector<ZipEntry> docx() {
    // The heron sentence is cut into three runs with the middle one bold, so it comes out right
    // only if runs are joined with nothing between them. The deleted run stands between "Kept" and
    // the tab; skipping it has to leave "Kept", a tab and "after a tab".
    const std::string body =
        word_paragraph(word_run("Field Guide")) +  // a heading is a paragraph with a heading style
        word_paragraph(word_run("The heron ") + "<w:r><w:rPr><w:b/></w:rPr><w:t>waits</w:t></w:r>" +
                       word_run(" by the reeds.")) +
        word_paragraph(word_run("Kept") + "<w:del w:id=\"1\"><w:r><w:delText>DELETED</w:delText></w:r></w:del>" +
                       "<w:r><w:tab/><w:t>after a tab</w:t><w:br/><w:t>and a break</w:t></w:r>") +
        "<w:tbl><w:tr><w:tc>" + word_paragraph(word_run("Bird")) + "</w:tc><w:tc>" + word_paragraph(word_run("Count")) +
        "</w:tc></w:tr><w:tr><w:tc>" + word_paragraph(word_run("Swift")) + "</w:tc><w:tc>" + word_paragraph(word_run("12")) +
        "</w:tc></w:tr></w:tbl>" + word_paragraph(word_run("A list item")) +
        "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rId2\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"/></w:sectPr>";
    // The package relationship leads to word/document.xml, which holds the body. The header text
    // has a part of its own, so it can reach the result only if a reader takes in more than the
    // main part.
    return {
        {"[Content_Types].xml",
         kXml + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
                "PartName=\"/word/document.xml\" ContentType=\"application/"
                "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
        {"_rels/.rels",
         kXml + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                "Target=\"word/document.xml\"/></Relationships>"},
        {"word/document.xml", kXml + "<w:document " + kW + "><w:body>" + body + "</w:body></w:document>"},
        {"word/header1.xml", kXml + "<w:hdr " + kW + ">" + word_paragraph(word_run("HEADER TEXT")) + "</w:hdr>"},
    };
}


// With an encryption element as `manifest_extra` the manifest declares content.xml encrypted while
// the part itself stays plain XML, so a refusal has to come from reading the manifest and not from
// a failure to parse the content.
std::vector<ZipEntry> odt(const std::string& manifest_extra) {
    // OpenDocument writes repeated spaces, tabs and line breaks as elements: text:s with a count
    // of 3 stands for three spaces, giving "Three   spaces". The span around "waits" must add no
    // space of its own.
    const std::string body =
        "<text:h text:outline-level=\"1\">Field Guide</text:h>"
        "<text:p>The heron <text:span>waits</text:span> by the reeds.</text:p>"
        "<text:p>Three<text:s text:c=\"3\"/>spaces<text:tab/>a tab<text:line-break/>a break</text:p>"
        "<text:list><text:list-item><text:p>A list item</text:p></text:list-item></text:list>"
        "<table:table><table:table-row><table:table-cell><text:p>Bird</text:p></table:table-cell>"
        "<table:table-cell><text:p>Count</text:p></table:table-cell></table:table-row>"
        "<table:table-row><table:table-cell><text:p>Swift</text:p></table:table-cell>"
        "<table:table-cell><text:p>12</text:p></table:table-cell></table:table-row></table:table>";
    return {
        {"mimetype", "application/vnd.oasis.opendocument.text"},
        {"META-INF/manifest.xml", odf_manifest("application/vnd.oasis.opendocument.text", manifest_extra)},
        {"content.xml", kXml + "<office:document-content " + kOdfNs + "><office:body><office:text>" + body +
                            "</office:text></office:body></office:document-content>"},
        {"styles.xml", kXml + "<office:document-styles " + kOdfNs +
                           "><office:master-styles><style:master-page><style:header><text:p>HEADER TEXT</text:p>"
                           "</style:header></style:master-page></office:master-styles></office:document-styles>"},
    };
}


// Two slides whose files are numbered against the presentation's order.
std::vector<ZipEntry> pptx() {
    // Serves twice: as the namespace behind the r:id attributes and, with "/slide" added, as the
    // type of each slide relationship.
    const std::string rels_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    // The order comes from p:sldIdLst by way of the relationship ids: rId8 is listed first and
    // leads to slide2.xml, "First slide", then rId7 leads to slide1.xml, "Second slide". Going by
    // file name, or by the order of the relationships, would swap the two. Targets are relative to
    // the ppt folder.
    return {
        {"ppt/presentation.xml",
         kXml + "<p:presentation xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" xmlns:r=\"" +
             rels_ns + "\"><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId8\"/><p:sldId id=\"257\" r:id=\"rId7\"/>"
                       "</p:sldIdLst></p:presentation>"},
        {"ppt/_rels/presentation.xml.rels",
         kXml + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                "<Relationship Id=\"rId7\" Type=\"" + rels_ns + "/slide\" Target=\"slides/slide1.xml\"/>"
                "<Relationship Id=\"rId8\" Type=\"" + rels_ns + "/slide\" Target=\"slides/slide2.xml\"/></Relationships>"},
        {"ppt/slides/slide1.xml", slide("Second slide: the swift returns")},
        {"ppt/slides/slide2.xml", slide("First slide: the heron waits")},
    };
}

std::vector<ZipEntry> odp() {
    // The notes lie inside the same draw:page as the slide and use the same frame, text box and
    // paragraph elements, so a reader has to skip the whole presentation:notes subtree to leave
    // them out.
    auto page = [](const std::string& text, const std::string& notes) {
        return "<draw:page><draw:frame><draw:text-box><text:p>" + text +
               "</text:p></draw:text-box></draw:frame><presentation:notes><draw:frame><draw:text-box><text:p>" + notes +
               "</text:p></draw:text-box></draw:frame></presentation:notes></draw:page>";
    };
    // No relationship part is involved here: the slides follow one another as draw:page elements
    // in content.xml, and that order numbers them.
    return {
        {"mimetype", "application/vnd.oasis.opendocument.presentation"},
        {"META-INF/manifest.xml", odf_manifest("application/vnd.oasis.opendocument.presentation")},
        {"content.xml", kXml + "<office:document-content " + kOdfNs + "><office:body><office:presentation>" +
                            page("First slide: the heron waits", "SPEAKER NOTES") +
                            page("Second slide: the swift returns", "MORE NOTES") +
                            "</office:presentation></office:body></office:document-content>"},
    };
}

std::vector<ZipEntry> epub() {
    // The title stands both in the head and in the h1. The chapter words the test looks for are
    // lower case, so "heron" matches the sentence in the body and not the heading "Herons".
    auto chapter = [](const std::string& title, const std::string& text) {
        return kXml + "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" + title + "</title></head><body><h1>" +
               title + "</h1><p>" + text + "</p></body></html>";
    };
    // A chapter is found in steps: container.xml names the package file, the spine lists item ids,
    // and the manifest turns an id into a path relative to the package file, so c2 becomes
    // two.xhtml and then OEBPS/two.xhtml. Sorting by file name would give one, three, two and put
    // the owls before the swifts.
    return {
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml",
         kXml + "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
                "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
                "</rootfiles></container>"},
        {"OEBPS/content.opf",
         kXml + "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"id\"><metadata "
                "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier id=\"id\">birds</dc:identifier>"
                "<dc:title>Birds</dc:title><dc:language>en</dc:language></metadata><manifest>"
                "<item id=\"c1\" href=\"one.xhtml\" media-type=\"application/xhtml+xml\"/>"
                "<item id=\"c2\" href=\"two.xhtml\" media-type=\"application/xhtml+xml\"/>"
                "<item id=\"c3\" href=\"three.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
                "<spine><itemref idref=\"c1\"/><itemref idref=\"c2\"/><itemref idref=\"c3\"/></spine></package>"},
        {"OEBPS/one.xhtml", chapter("Herons", "The heron waits by the reeds.")},
        {"OEBPS/two.xhtml", chapter("Swifts", "The swift sleeps on the wing.")},
        {"OEBPS/three.xhtml", chapter("Owls", "The owl hunts at dusk.")},
    };
}

// FictionBook is a single XML document, so the test writes this string to disk as it is, without a
// ZIP. Each of the two sections directly under the body is expected as one numbered page, with its
// title inside it.
std::string fb2() {
    return kXml +
           "<FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\"><description><title-info>"
           "<book-title>Birds</book-title></title-info></description><body><section><title><p>Herons"
           "</p></title><p>The heron waits by the reeds.</p></section><section><title><p>Swifts</p>"
           "</title><p>The swift sleeps on the wing.</p></section></body></FictionBook>";
}

}  // namespace quillon::testing::documents
