/*
 * Checks the multipart reader in its stages: MultipartBoundary takes the boundary from a
 * Content-Type, ParseMultipartBody splits a body with a given boundary, and ParseMultipartForm
 * does both in one call. The result is a list of parts in body order, searched by Field and File.
 * A part's data points into the body passed in, so that body has to outlive the form. Malformed
 * input comes back as an error with a fixed text, which the tables compare word for word.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vm::http {
namespace {

TEST(MultipartBoundary, FromTheContentType) {
  struct Case {
    std::string contentType;
    std::string boundary;  // "" when an error is expected
    std::string error;
  };
  // Seventy characters is the longest boundary accepted; the row that adds one more is refused.
  const std::string b70(70, 'x');
  // The media type and parameter names ignore case, while the boundary's own value is kept as
  // written. Quotes allow blanks and semicolons, and a backslash escapes a quote inside them. An
  // absent parameter is reported as missing; one that is present but empty, too long or left
  // unclosed is invalid.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc", ""},
      {"Multipart/Form-Data;BOUNDARY=abc", "abc", ""},
      {"multipart/form-data; charset=utf-8; boundary=\"a b;c\"", "a b;c", ""},
      {"multipart/form-data; boundary=\"q\\\"uote\"", "q\"uote", ""},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW",
       ""},
      {"multipart/form-data; boundary=" + b70, b70, ""},
      {"multipart/form-data; boundary=" + b70 + "x", "", "multipart boundary is invalid"},
      {"multipart/form-data; boundary=", "", "multipart boundary is invalid"},
      {"multipart/form-data; boundary=\"\"", "", "multipart boundary is invalid"},
      {"multipart/form-data; boundary=\"open", "", "multipart boundary is invalid"},
      {"multipart/form-data", "", "multipart boundary is missing"},
      {"multipart/form-data; charset=utf-8", "", "multipart boundary is missing"},
      {"multipart/mixed; boundary=abc", "", "Content-Type is not multipart/form-data"},
      {"application/json", "", "Content-Type is not multipart/form-data"},
      {"", "", "Content-Type is not multipart/form-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    auto got = MultipartBoundary(c.contentType);
    // An empty error text marks a row that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.boundary);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// One part as the reader should see it.
struct Want {
  std::string name;
  // Not set when the part has no filename parameter, and empty when the parameter is there without
  // a value. File depends on that difference.
  std::optional<std::string> fileName;
  std::string data;
  std::string contentType;  // its Content-Type header, "" when none
};

TEST(MultipartForm, ReadsTheParts) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<Want> parts;
  };
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end. The "--b" after it differs from the delimiter "--B" only in case, so it must stay data.
  const std::string binary("\0\r\n\xff--b\r\n", 9);  // a line end and a near-delimiter inside the bytes
  // The line end just before a delimiter belongs to the delimiter, and everything earlier is data:
  // "\r\nline\r\n\r\n\r\n--B--" yields "\r\nline\r\n\r\n". With bare LF only that one LF goes. A
  // delimiter must fill its line apart from trailing blanks, so --Bogus is data. In quoted names
  // \" becomes a quote, but other backslashes stay, which keeps C:\fw\a.bin whole. In the extended
  // name %C3%AF becomes two UTF-8 bytes, and that name beats the plain one wherever both appear.
  const Case cases[] = {
      {"one field",
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhello\r\n--B--\r\n",
       {{"a", std::nullopt, "hello", ""}}},
      {"a file with its type",
       "--B\r\nContent-Disposition: form-data; name=\"firmware\"; filename=\"fw.bin\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n" +
           binary + "\r\n--B--",
       {{"firmware", "fw.bin", binary, "application/octet-stream"}}},
      {"several parts, preamble and epilogue",
       "This is the preamble.\r\n--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"y\"\r\n\r\n2\r\n--B\r\n"
       "content-disposition: form-data; name=y; filename=second.txt\r\n\r\n3\r\n--B--\r\nepilogue --B\r\n",
       {{"x", std::nullopt, "1", ""}, {"y", std::nullopt, "2", ""}, {"y", "second.txt", "3", ""}}},
      {"empty part",
       "--B\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--B--\r\n",
       {{"e", std::nullopt, "", ""}}},
      {"empty part whose blank line is the delimiter's line end",
       "--B\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n--B--",
       {{"e", std::nullopt, "", ""}}},
      {"part without headers", "--B\r\n\r\nraw\r\n--B--", {{"", std::nullopt, "raw", ""}}},
      {"no parts at all", "--B--\r\n", {}},
      {"line ends of bare LF",
       "--B\nContent-Disposition: form-data; name=\"a\"\n\nx\r\ny\n--B--\n",
       {{"a", std::nullopt, "x\r\ny", ""}}},
      {"CRLF in the data stays, only the one before the delimiter goes",
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\nline\r\n\r\n\r\n--B--",
       {{"a", std::nullopt, "\r\nline\r\n\r\n", ""}}},
      {"boundary as a prefix of other text is data",
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--Bogus\r\ny\r\n--B--",
       {{"a", std::nullopt, "x\r\n--Bogus\r\ny", ""}}},
      {"blanks after a delimiter",
       "--B  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--B\t\r\n\r\nw\r\n--B--",
       {{"a", std::nullopt, "v", ""}, {"", std::nullopt, "w", ""}}},
      {"file name with escaped quotes",
       "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"my \\\"best\\\" fw.bin\"\r\n\r\nz\r\n--B--",
       {{"f", "my \"best\" fw.bin", "z", ""}}},
      {"file name keeps a Windows path's backslashes",
       "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"C:\\fw\\a.bin\"\r\n\r\nz\r\n--B--",
       {{"f", "C:\\fw\\a.bin", "z", ""}}},
      {"file name with a semicolon inside the quotes",
       "--B\r\nContent-Disposition: form-data; filename=\"a;b.bin\"; name=\"f\"\r\n\r\nz\r\n--B--",
       {{"f", "a;b.bin", "z", ""}}},
      {"extended file name wins",
       "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"na-ve.bin\"; "
       "filename*=UTF-8''na%C3%AFve.bin\r\n\r\nz\r\n--B--",
       {{"f", "na\xc3\xafve.bin", "z", ""}}},
      {"empty file name of an empty file input",
       "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\n\r\n--B--",
       {{"f", "", "", ""}}},
      {"folded header line",
       "--B\r\nContent-Disposition: form-data;\r\n name=\"folded\"\r\n\r\nz\r\n--B--",
       {{"folded", std::nullopt, "z", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The boundary is passed without its leading dashes; the reader adds them.
    auto form = ParseMultipartBody("B", c.body);
    ASSERT_TRUE(form.ok()) << form.error().Message();
    // Fatal, because the loop below indexes both lists by the expected count.
    ASSERT_EQ(form->parts.size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      SCOPED_TRACE(i);
      const MultipartPart& got = form->parts[i];
      EXPECT_EQ(got.name, c.parts[i].name);
      EXPECT_EQ(got.fileName, c.parts[i].fileName);
      // The data is a view, copied into a string here for the comparison.
      EXPECT_EQ(std::string(got.data), c.parts[i].data);
      // Looked up in lower case although the bodies write Content-Type, so header names match in
      // any case; an absent header reads as empty.
      EXPECT_EQ(got.Header("content-type"), c.parts[i].contentType);
    }
  }
}

TEST(MultipartForm, RefusesMalformedBodies) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  // The rows follow the order of reading: opening boundary, part headers, closing boundary. A
  // final --B without its two closing dashes does not end the form, so a body cut short there is
  // an error rather than a shorter form. Header errors quote the offending line, with the leading
  // blank of a fold removed. In the last row the padding alone fills the limit, so the "X-Pad: "
  // before it takes the block over.
  const Case cases[] = {
      {"empty body", "", "multipart body has no opening boundary"},
      {"other boundary", "--C\r\n\r\nx\r\n--C--", "multipart body has no opening boundary"},
      {"only a longer boundary", "--Bx\r\n\r\nx\r\n--Bx--", "multipart body has no opening boundary"},
      {"missing closing boundary", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhello\r\n",
       "multipart body ends without its closing boundary"},
      {"cut inside the delimiter line", "--B\r\n\r\nhello\r\n--B", "multipart body ends without its closing boundary"},
      {"opening boundary alone", "--B", "multipart body ends without its closing boundary"},
      {"headers never end", "--B\r\nContent-Disposition: form-data; name=\"a\"",
       "multipart part header is not terminated"},
      {"header without a colon", "--B\r\nnot a header\r\n\r\nx\r\n--B--",
       "malformed multipart part header: not a header"},
      {"header name with a space", "--B\r\nBad Name: v\r\n\r\nx\r\n--B--",
       "malformed multipart part header: Bad Name: v"},
      {"fold without a header", "--B\r\n folded\r\n\r\nx\r\n--B--", "malformed multipart part header: folded"},
      {"unclosed quote in the disposition", "--B\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--B--",
       "malformed multipart part header: Content-Disposition: form-data; name=\"a"},
      {"huge header block", "--B\r\nX-Pad: " + std::string(kMultipartMaxHeaderBytes, 'p') + "\r\n\r\nx\r\n--B--",
       "multipart part header too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto form = ParseMultipartBody("B", c.body);
    ASSERT_FALSE(form.ok());
    EXPECT_EQ(form.error().Message(), c.error);
  }
}

TEST(MultipartForm, TooManyPartsAreRefused) {
  std::string body;
  // The <= makes one part more than the limit.
  for (size_t i = 0; i <= kMultipartMaxParts; ++i) body += "--B\r\n\r\nx\r\n";
  body += "--B--";
  auto form = ParseMultipartBody("B", body);
  ASSERT_FALSE(form.ok());
  EXPECT_EQ(form.error().Message(), "too many multipart parts");
}

// Field goes by name alone and returns the first match, with or without a file; a name that is not
// there gives null.
TEST(MultipartForm, FieldFindsTheFirstPartOfAName) {
  const std::string body =
      "--xyz\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nfirst\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"firmware\"; filename=\"a.bin\"\r\n\r\nIMG\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nsecond\r\n--xyz--\r\n";
  // The quotes around the boundary are not part of it: the body's delimiters are plain --xyz.
  auto form = ParseMultipartForm("multipart/form-data; boundary=\"xyz\"", body);
  ASSERT_TRUE(form.ok()) << form.error().Message();
  // Fatal null checks come before each use of the pointer.
  ASSERT_NE(form->Field("note"), nullptr);
  EXPECT_EQ(form->Field("note")->data, "first");
  ASSERT_NE(form->Field("firmware"), nullptr);
  EXPECT_EQ(form->Field("firmware")->data, "IMG");
  EXPECT_EQ(form->Field("firmware")->fileName, "a.bin");
  EXPECT_EQ(form->Field("Firmware"), nullptr);  // names match exactly
  EXPECT_EQ(form->Field("missing"), nullptr);
  // The parts view the body: no copy of a large image.
  EXPECT_GE(form->Field("firmware")->data.data(), body.data());
  // Together with the line above, this shows that the data starts inside the body's own buffer.
  EXPECT_LT(form->Field("firmware")->data.data(), body.data() + body.size());

  // The body is well formed, so the error comes from the Content-Type alone, with the text
  // MultipartBoundary gives.
  auto wrongType = ParseMultipartForm("text/plain", body);
  ASSERT_FALSE(wrongType.ok());
  EXPECT_EQ(wrongType.error().Message(), "Content-Type is not multipart/form-data");
}

// A part counts as a file only if its file name is present and not empty. Browsers send an empty
// name for a file input that was left blank.
TEST(MultipartForm, FileFindsTheFirstPartOfANameThatCarriesAFile) {
  const std::string body =
      "--xyz\r\nContent-Disposition: form-data; name=\"firmware\"\r\n\r\njust text\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"firmware\"; filename=\"\"\r\n\r\n\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"firmware\"; filename=\"a.bin\"\r\n\r\nIMG\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"firmware\"; filename=\"b.bin\"\r\n\r\nOTHER\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nx\r\n--xyz--\r\n";
  auto form = ParseMultipartForm("multipart/form-data; boundary=xyz", body);
  ASSERT_TRUE(form.ok()) << form.error().Message();
  ASSERT_NE(form->Field("firmware"), nullptr);
  // Field stops at the first of the four firmware parts, which is plain text; File goes on to the
  // third.
  EXPECT_EQ(form->Field("firmware")->data, "just text");
  // The text field and the file input left empty are passed over.
  ASSERT_NE(form->File("firmware"), nullptr);
  EXPECT_EQ(form->File("firmware")->data, "IMG");
  // The later b.bin is also a file, but the first one wins.
  EXPECT_EQ(form->File("firmware")->fileName, "a.bin");
  // This name exists, but its only part has no file name, so the result is null just as for an
  // unknown name.
  EXPECT_EQ(form->File("note"), nullptr);
  EXPECT_EQ(form->File("missing"), nullptr);
}

}  // namespace
}  // namespace vm::http
