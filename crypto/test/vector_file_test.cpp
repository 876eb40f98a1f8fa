// The vector-file reader: blocks, their sources, value forms and malformed input.
#include "test/vector_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace quvo::crypto::test {
namespace {

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is returned to the reader.
std::string write_temp(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(VectorFileTest, ReadsBlocksWithTheirSources) {
  const std::string path = write_temp("vectors_ok.txt",
                                      "# file header, not a source\n"
                                      "\n"
                                      "# RFC 0000 section 1\n"
                                      "# second line\n"
                                      "key = 00ff10\n"
                                      "msg = \"abc\"\n"
                                      "empty =\n"
                                      "n = 42\n"
                                      "\n"
                                      "# peer library\n"
                                      "key = 0A0b\n");
  const VectorFile f = read_vector_file(path);
  ASSERT_EQ(f.error, "");
  ASSERT_EQ(f.blocks.size(), 2u);
  const VectorBlock& a = f.blocks[0];
  EXPECT_EQ(a.source, "RFC 0000 section 1 / second line");
  EXPECT_EQ(a.line, 5u);
  EXPECT_EQ(a.bytes("key"), (std::vector<uint8_t>{0x00, 0xff, 0x10}));
  EXPECT_EQ(a.bytes("msg"), (std::vector<uint8_t>{'a', 'b', 'c'}));
  // An entry with nothing after '=' is present and decodes to zero bytes, unlike a missing name,
  // which gives nullopt.
  EXPECT_EQ(a.bytes("empty"), std::vector<uint8_t>{});
  EXPECT_EQ(a.number("n"), 42u);
  EXPECT_FALSE(a.has("missing"));
  EXPECT_EQ(a.bytes("missing"), std::nullopt);
  EXPECT_EQ(f.blocks[1].source, "peer library");
  EXPECT_EQ(f.blocks[1].bytes("key"), (std::vector<uint8_t>{0x0a, 0x0b}));
  EXPECT_NE(f.blocks[1].where().find("vectors_ok.txt:11"), std::string::npos);
}

// Bad values leave the error text empty, since they are refused on decoding. The last three cases
// fail at file level: a line without '=', a file without entries and a path that cannot be opened.
TEST(VectorFileTest, RefusesMalformedInput) {
  const VectorFile f =
      read_vector_file(write_temp("vectors_bad.txt", "# src\nkey = 0g\nodd = 123\n"));
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.blocks[0].bytes("key"), std::nullopt);   // not hex
  EXPECT_EQ(f.blocks[0].bytes("odd"), std::nullopt);   // odd number of digits
  EXPECT_EQ(f.blocks[0].number("key"), std::nullopt);  // not decimal
  EXPECT_NE(read_vector_file(write_temp("vectors_noeq.txt", "# src\njust text\n")).error, "");
  EXPECT_NE(read_vector_file(write_temp("vectors_empty.txt", "# only a comment\n")).error, "");
  EXPECT_NE(read_vector_file("/nonexistent/vectors.txt").error, "");
}

}  // namespace
}  // namespace quvo::crypto::test
