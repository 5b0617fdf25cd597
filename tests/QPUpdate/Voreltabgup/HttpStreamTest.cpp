// The multipart form-data encoder byte for byte, the store's rules and the
// header-line decoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "QPUpdate/Voreltabgup/HttpStreamImpl.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace voreltabgup;

namespace {

// One encoder lives through the whole test, so each block relies on the entries left by the one
// before: A, B, F and G at indexes 0 to 3.
TEST(MultiPartEncoder, BodiesByteForByte) {
  const fs::path dir = vltest::TempDir() / "multipart";
  fs::create_directories(dir);
  const std::string pdf = (dir / "report.PDF").string(), odd = (dir / "data.zz9q").string();
  // The explicit length of 8 keeps the bytes after the embedded NUL; a plain literal would end
  // after "%PDF" and the body check would lose its binary part.
  const std::string pdfBytes("%PDF\0\xff\r\n", 8);
  vltest::WriteFile(pdf, pdfBytes);
  vltest::WriteFile(odd, "xyz");

  auto encoder = NewMultiPartFormDataEncoder();
  const std::string b = encoder->GetBoundary();
  EXPECT_TRUE(std::regex_match(b, std::regex(R"(\d{17})"))) << b;
  EXPECT_EQ(encoder->GetContentType(), "multipart/form-data; boundary=" + b);
  // With no entries the body is just the closing delimiter, without the CRLF that precedes it once
  // a part exists.
  EXPECT_EQ(encoder->AsString(), "--" + b + "--\r\n");

  encoder->SetBoundary("B0");
  EXPECT_EQ(encoder->GetContentType(), "multipart/form-data; boundary=" + b);  // not rewritten
  encoder->AddField("A", "1");
  encoder->AddField("B", "值2");
  EXPECT_EQ(encoder->AsString(),
            "--B0\r\nContent-Disposition: form-data; name=\"A\"\r\n\r\n1"
            "\r\n--B0\r\nContent-Disposition: form-data; name=\"B\"\r\n\r\n值2"
            "\r\n--B0--\r\n");

  encoder->AddFile("F", pdf);
  encoder->AddFile("G", odd);
  // A file part is preceded by one CRLF more than a field part. The upper-case .PDF still gets
  // application/pdf, and an unknown extension falls back to application/octet-stream.
  EXPECT_EQ(encoder->AsString(),
            "--B0\r\nContent-Disposition: form-data; name=\"A\"\r\n\r\n1"
            "\r\n--B0\r\nContent-Disposition: form-data; name=\"B\"\r\n\r\n值2"
            "\r\n\r\n--B0\r\nContent-Disposition: form-data; name=\"F\"; filename=\"" +
                pdf + "\"\r\nContent-Type: application/pdf\r\n\r\n" + pdfBytes +
                "\r\n\r\n--B0\r\nContent-Disposition: form-data; name=\"G\"; filename=\"" + odd +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\nxyz"
                "\r\n--B0--\r\n");
  const fs::path saved = dir / "body.bin";
  encoder->SaveToFile(saved.string());
  EXPECT_EQ(vltest::ReadFile(saved), encoder->AsString());

  // The store: a file entry turned into a field, file contents, removal.
  EXPECT_TRUE(encoder->IsFile("f"));
  ASSERT_NE(encoder->FileContent("F"), nullptr);
  EXPECT_EQ(*encoder->FileContent("F"), pdfBytes);
  EXPECT_EQ(encoder->FileContent("A"), nullptr);
  // Adding under a name already present replaces that entry in place: F keeps index 2 and is no
  // longer a file.
  encoder->AddField("F", "plain");
  EXPECT_FALSE(encoder->IsFile("F"));
  EXPECT_EQ(encoder->Values("f"), "plain");
  EXPECT_EQ(encoder->IndexOfName("F"), 2);
  // An empty value removes the entry, so the count drops from 4 to 3.
  encoder->SetValue("A", "");
  EXPECT_EQ(encoder->IndexOfName("A"), -1);
  EXPECT_EQ(encoder->Count(), 3);
  // A missing file is accepted here; the failure comes when the body is built.
  encoder->AddFile("G", (dir / "missing.bin").string());
  EXPECT_THROW(encoder->AsString(), std::runtime_error);
  encoder->Clear();
  EXPECT_EQ(encoder->Count(), 0);
  EXPECT_NE(encoder->GetBoundary(), "B0");
}

TEST(MultiPartDecoder, HeaderLines) {
  auto decoder = NewMultiPartFormDataDecoder();
  EXPECT_EQ(decoder->Count(), 0);
  using namespace std::string_literals;
  // The s suffix carries the embedded NUL into the string, and the decoder cuts the text there.
  // Lines without a colon or with a blank name give no entry, which leaves three.
  decoder->LoadFromString("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-A:b:c\r\nno colon\r\n : x\r\n"
                          "X-A: again\r\n\0Tail: cut"s);
  ASSERT_EQ(decoder->Count(), 3);
  EXPECT_EQ(decoder->NameFromIndex(0), "Content-Length");
  EXPECT_EQ(decoder->ValueFromIndex(0), "10");
  EXPECT_EQ(decoder->NameFromIndex(1), "X-A");
  EXPECT_EQ(decoder->ValueFromIndex(1), "b:c");
  // Lookup ignores case and returns the first of two entries with the same name.
  EXPECT_EQ(decoder->Values("x-a"), "b:c");
  EXPECT_EQ(decoder->ValueFromIndex(2), "again");
  EXPECT_EQ(decoder->RawText().find("Tail"), std::string::npos);
  EXPECT_EQ(decoder->RawLength(), static_cast<int32_t>(decoder->RawText().size()));
  EXPECT_EQ(decoder->AsString(), decoder->RawText());
  EXPECT_EQ(decoder->GetBoundary(), "");
}

}  // namespace
