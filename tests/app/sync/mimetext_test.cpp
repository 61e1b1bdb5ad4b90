// Header text of real-world mail: repair to UTF-8, fields, parameters and
// boundaries as mailers actually write them.
#include "app/sync/mimetext.h"

#include <gtest/gtest.h>

#include <string>

#include "app/sync/mailinit.h"

namespace {

class MimeTextTest : public ::testing::Test {
 protected:
  // The charset tables of the mail library.
  static void SetUpTestSuite() { InitMailLibrary(); }
};

TEST_F(MimeTextTest, RepairUtf8) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"caf\xE9", "caf\xC3\xA9"},
      {"\x80\x99", "\xE2\x82\xAC\xE2\x84\xA2"},
      {"\x81", "\xEF\xBF\xBD"},
      // Overlong forms, surrogates and cut sequences are no UTF-8.
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
      {"ab\xE2\x82", "ab\xC3\xA2\xE2\x80\x9A"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : kCases) {
    koString text;
    text.SetAs(c.in.data(), static_cast<int>(c.in.size()));
    MimeText::RepairUtf8(text);
    EXPECT_EQ(c.out, std::string(text.GetString(), text.GetLength())) << c.in;
  }
}

// Words longer than the standard's 75 characters, which many mailers write,
// are read as common mail programs read them; anything the library refuses
// for another reason stays as it was.
TEST_F(MimeTextTest, DecodeWords) {
  std::string euros;  // 60 bytes: a cut after 45 would fall inside a sign
  std::string quoted;
  for (int i = 0; i < 20; ++i) {
    euros += "\xE2\x82\xAC";
    quoted += "=E2=82=AC";
  }
  const struct {
    std::string in, out;
  } kCases[] = {
      {"=?utf-8?B?SGFsbMO2?=", "Hall\xC3\xB6"},
      {"Re: =?utf-8?Q?a?= =?utf-8?Q?b?= c", "Re: ab c"},
      {"=?utf-8?B?UmU6IE1lZXRpbmcgYnVkZ2V0IHJlcG9ydCBkcmFmdCByZXZpZXcgc2NoZWR1bGUg4oCTIOe3j+aLrA==?"
       "=",
       "Re: Meeting budget report draft review schedule \xE2\x80\x93 \xE7\xB7\x8F\xE6\x8B\xAC"},
      {"=?UTF-8?Q?Re:_Budget_update_slides_=E2=80=93_=D0=BE=D0=B1=D0=B7=D0=BE=D1=80?=",
       "Re: Budget update slides \xE2\x80\x93 \xD0\xBE\xD0\xB1\xD0\xB7\xD0\xBE\xD1\x80"},
      // A cut that falls inside a character, and a charset whose state runs
      // across the whole word.
      {"=?utf-8?Q?a" + quoted + "?=", "a" + euros},
      {"=?iso-2022-jp?B?GyRCOCtAUT1xJE4kNDNORyckciQqNGokJCQkJD8kNyReJDkbKEIgMjAyNhskQkcvRVlIRxsoQg="
       "=?=",
       "\xE8\xA6\x8B\xE7\xA9\x8D\xE6\x9B\xB8\xE3\x81\xAE\xE3\x81\x94\xE7\xA2\xBA\xE8\xAA\x8D\xE3"
       "\x82"
       "\x92\xE3\x81\x8A\xE9\xA1\x98\xE3\x81\x84\xE3\x81\x84\xE3\x81\x9F\xE3\x81\x97\xE3\x81\xBE"
       "\xE3"
       "\x81\x99 2026\xE5\xB9\xB4\xE5\xBA\xA6\xE7\x89\x88"},
      // Blanks between it and a neighbouring word go, as between short ones.
      {"Fwd: "
       "=?utf-8*en?B?"
       "S2F0YXJ6eW5hIEtvd2Fsc2thLUxpbmRxdmlzdCwgQWJ0ZWlsdW5nIEVpbmthdWYgdW5kIEJlc2NoYWZmdW5n?= "
       "=?utf-8?Q?!?= end",
       "Fwd: Katarzyna Kowalska-Lindqvist, Abteilung Einkauf und Beschaffung! end"},
      // An unknown charset keeps its bytes, long or short.
      {"=?x-unknown?Q?=80?=", "\xE2\x82\xAC"},
      {"=?x-unknown-charset-with-a-long-name-that-makes-this-word-quite-long?Q?=80?=",
       "\xE2\x82\xAC"},
      // A raw 8-bit byte inside a word is read in the word's charset, as
      // common mail programs read it.
      {"=?iso-8859-1?Q?Die_Hasen_und_die_Fr\xF6sche?=", "Die Hasen und die Fr\xC3\xB6sche"},
      {"Re: =?iso-8859-1?Q?Fr\xF6sche?= und =?utf-8?Q?Kr\xC3\xB6ten?=",
       "Re: Fr\xC3\xB6sche und Kr\xC3\xB6ten"},
      // An unknown charset whose text is ASCII, padding short or not.
      {"=?NONE?B?VEVTVA=?=", "TEST"},
      {"=?NONE?B?VEVTVA==?=", "TEST"},
      {"=?unknown-8bit?Q?plain_text?=", "plain text"},
      {"=?NONE?B?VEVTVA?= =?utf-8?b?w7Y=?=", "TEST\xC3\xB6"},
      // No word for all that: a blank inside.
      {"=?iso-8859-1?Q?Fr\xF6 sche?=", "=?iso-8859-1?Q?Fr\xC3\xB6 sche?="},
      // Refused for more than its length: not Base64, or glued to a word.
      {"=?utf-8?B?!!!!S2F0YXJ6eW5hIEtvd2Fsc2thLUxpbmRxdmlzdCwgQWJ0ZWlsdW5nIEVpbmthdWYgdW5k?= "
       "=?utf-8?Q?x?=",
       "=?utf-8?B?!!!!S2F0YXJ6eW5hIEtvd2Fsc2thLUxpbmRxdmlzdCwgQWJ0ZWlsdW5nIEVpbmthdWYgdW5k?= x"},
      {"=?utf-8?B?S2F0YXJ6eW5hIEtvd2Fsc2thLUxpbmRxdmlzdCwgQWJ0ZWlsdW5nIEVpbmthdWYgdW5k?=x",
       "=?utf-8?B?S2F0YXJ6eW5hIEtvd2Fsc2thLUxpbmRxdmlzdCwgQWJ0ZWlsdW5nIEVpbmthdWYgdW5k?=x"},
  };
  for (const auto& c : kCases) {
    koString text;
    MimeText::DecodeWords(c.in.data(), static_cast<uint32_t>(c.in.size()), text);
    EXPECT_EQ(c.out, std::string(text.GetString(), text.GetLength())) << c.in;
  }
}

TEST_F(MimeTextTest, GetField) {
  const char kHeader[] =
      "Content-Type: application/pdf;\r\n\tname=\"a.pdf\"\r\ncontent-DISPOSITION : attachment\r\n"
      "X-Content-Type: no\r\n\r\nContent-Language: body\r\n";
  const struct {
    const char* name;
    int found;
    const char* value;
  } kCases[] = {{"Content-Type", 1, "application/pdf;\tname=\"a.pdf\""},
                {"Content-Disposition", 1, "attachment"},
                {"Content-Language", 0, ""},
                {"Type", 0, ""}};
  for (const auto& c : kCases) {
    koString value;
    EXPECT_EQ(c.found, MimeText::GetField(kHeader, sizeof kHeader - 1, c.name, value)) << c.name;
    EXPECT_STREQ(c.value, value.GetString()) << c.name;
  }
}

TEST_F(MimeTextTest, GetParameter) {
  const struct {
    const char* field;
    const char* name;
    int found;
    const char* value;
  } kCases[] = {
      {"attachment; filename=\"a \\\"q\\\".pdf\"", "filename", 1, "a \"q\".pdf"},
      // A Windows path as mailers write it, unescaped; an escaped one.
      {"attachment; filename=\"C:\\TEMP\\nsmailEG.png\"", "filename", 1, "C:\\TEMP\\nsmailEG.png"},
      {"attachment; filename=\"C:\\\\TEMP\\\\x.png\"", "filename", 1, "C:\\TEMP\\x.png"},
      {"attachment; FILENAME = report.pdf ; size=3", "filename", 1, "report.pdf"},
      {"application/pdf; name=\"=?iso-8859-1?Q?caf=E9.pdf?=\"", "name", 1, "caf\xC3\xA9.pdf"},
      {"attachment; filename*=utf-8''%E2%82%AC%20x.pdf", "filename", 1, "\xE2\x82\xAC x.pdf"},
      {"attachment; filename*=iso-8859-1'fr'na%EFve", "filename", 1, "na\xC3\xAFve"},
      // Continuations in the order of their numbers, whatever the order given.
      {"attachment; filename*1*=%20b; filename*0*=utf-8''%C3%A0; filename*2=c.txt", "filename", 1,
       "\xC3\xA0 bc.txt"},
      {"attachment; filename*0=\"a \"; filename*1=\"b.txt\"", "filename", 1, "a b.txt"},
      // The RFC 2231 form wins over the plain one.
      {"attachment; filename=plain.txt; filename*=utf-8''ext.txt", "filename", 1, "ext.txt"},
      {"attachment; filename=", "filename", 0, ""},
      {"attachment; filename=\"\"", "filename", 0, ""},
      {"attachment; filenames=x", "filename", 0, ""},
      {"attachment", "filename", 0, ""},
      {"attachment; filename=\"unterminated", "filename", 1, "unterminated"},
      // A byte the charset does not have shows as U+FFFD, never as an
      // invisible C1 control (the first seen in a real mail).
      {"attachment; filename*=iso-2022-jp'ja'%1B%24B%38%2B%1B%28B%8a%1B%24B%40%51%1B%28B.pdf",
       "filename", 1, "\xE8\xA6\x8B\xEF\xBF\xBD\xE7\xA9\x8D.pdf"},
      {"attachment; filename*0*=iso-2022-jp''%8a; filename*1=x.pdf", "filename", 1,
       "\xEF\xBF\xBDx.pdf"},
      {"attachment; filename=\"=?iso-2022-jp?B?GyRCOCsbKEKKGyRCQFEbKEI=?= x.pdf\"", "filename", 1,
       "\xE8\xA6\x8B\xEF\xBF\xBD\xE7\xA9\x8D x.pdf"},
      {"attachment; filename*=utf-8''%C2%8A%C2%9F%C2%A0.pdf", "filename", 1,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xC2\xA0.pdf"},
      // Encoded words over 75 characters, whole or in continuations.
      {"attachment; "
       "filename=\"=?utf-8?B?QW5nZWJvdF/"
       "DnGJlcmFyYmVpdHVuZ19Qcm9qZWt0cGxhbl8yMDI2X2VuZGfDvGx0aWdfdjMucGRm?=\"",
       "filename", 1,
       "Angebot_\xC3\x9C"
       "berarbeitung_Projektplan_2026_endg\xC3\xBCltig_v3.pdf"},
      {"attachment; filename*0=\"=?utf-8?B?QW5nZWJvdF/DnGJlcmFyYmVpdHVuZ19Qcm9qZWt0\"; "
       "filename*1=\"cGxhbl8yMDI2X2VuZGfDvGx0aWdfdjMucGRm?=\"",
       "filename", 1,
       "Angebot_\xC3\x9C"
       "berarbeitung_Projektplan_2026_endg\xC3\xBCltig_v3.pdf"},
  };
  for (const auto& c : kCases) {
    koString value;
    EXPECT_EQ(c.found, MimeText::GetParameter(koString(c.field), c.name, value)) << c.field;
    EXPECT_STREQ(c.value, value.GetString()) << c.field;
  }
  EXPECT_EQ(2, MimeText::CountParameters(koString("attachment; a=1; b=\"x;y\"")));
  EXPECT_EQ(0, MimeText::CountParameters(koString("attachment;")));
}

TEST_F(MimeTextTest, QuoteBoundaries) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"Content-Type: multipart/mixed; boundary==_x=\r\n", "Content-Type: multipart/mixed; boundary=\"=_x=\"\r\n"},
      {"Content-Type: multipart/mixed;\r\n boundary=a=b; x=y\r\n", "Content-Type: multipart/mixed;\r\n boundary=\"a=b\"; x=y\r\n"},
      {"Content-Type: multipart/mixed; boundary=\"=_x=\"\r\n", nullptr},
      {"Content-Type: multipart/mixed; boundary=plain\r\n", nullptr},
      {"X-Note: boundary==_x=\r\n", nullptr},
      {"Content-Type: text/plain; xboundary==_x=\r\n", nullptr},
  };
  for (const auto& c : kCases) {
    koString header(c.in);
    EXPECT_EQ(c.out != nullptr ? 1 : 0, MimeText::QuoteBoundaries(header)) << c.in;
    EXPECT_STREQ(c.out != nullptr ? c.out : c.in, header.GetString());
  }
}

}  // namespace

namespace {

TEST_F(MimeTextTest, RepairAddressListAndDate) {
  const struct {
    const char* in;
    const char* out;  // null: left as it is
  } kLists[] = {
      {", ann@example.org,, bob@example.org,", "ann@example.org, bob@example.org"},
      {"ann@example.org, , \"Lee, Bo\" <bo@example.org>", "ann@example.org, \"Lee, Bo\" <bo@example.org>"},
      {"Support @ Example <help@example.net>", "\"Support @ Example\" <help@example.net>"},
      {"John Q Public jqp@example.com, ann@example.org", "John Q Public <jqp@example.com>, ann@example.org"},
      {"undisclosed-recipients:;", nullptr},
      {"team: a@example.org, b@example.org;", nullptr},
      {"\"Ann\" <ann@example.org>, bob@example.org (Bob)", nullptr},
      {"Bob Smith <bob@example.org>", nullptr},
      // A stray carriage return is no member either, so a second repair finds nothing.
      {"a@example.org,\r", "a@example.org"},
      // Nor is a vertical tab or form feed, which GetField trims off as it does a blank.
      {"a@example.org, \x0B,", "a@example.org"},
      {"\x0C, a@example.org", "a@example.org"},
      {"", nullptr},
  };
  for (const auto& c : kLists) {
    koString value(c.in);
    EXPECT_EQ(c.out != nullptr ? 1 : 0, MimeText::RepairAddressList(value)) << c.in;
    EXPECT_STREQ(c.out != nullptr ? c.out : c.in, value.GetString());
  }
  const struct {
    const char* in;
    const char* out;
  } kDates[] = {
      {"Mon, 3 Jun (Monday) 2002 10 : 25 : 06 (EDT) -0400", "Mon, 3 Jun 2002 10:25:06 -0400"},
      {"Thu, 13 Feb 1969 23:32 (nested (comment)) -0330", "Thu, 13 Feb 1969 23:32 -0330"},
      {"Tue, 10 Mar 2009 12:00:00 +0000", nullptr},
  };
  for (const auto& c : kDates) {
    koString value(c.in);
    EXPECT_EQ(c.out != nullptr ? 1 : 0, MimeText::RepairDate(value)) << c.in;
    EXPECT_STREQ(c.out != nullptr ? c.out : c.in, value.GetString());
  }
}

TEST_F(MimeTextTest, RepairHeaderIsDoneInOnePass) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      // What the fuzz run found: the repair left ", \x0B" last, which the
      // next reading trims to an empty member.
      {"To: a@example.org, \x0B,\r\n", "To: a@example.org\r\n"},
      {"To: a@example.org,, \x0C\x0B, b@example.org,\r\nSubject: s\r\n",
       "To: a@example.org, b@example.org\r\nSubject: s\r\n"},
      {"Cc: ,\x0B b@example.org\r\n", "Cc: b@example.org\r\n"},
      {"From: Support @ Example <help@example.net>\r\nDate: Mon, 3 Jun 2002 10 : 25 : 06 -0400\r\n",
       "From: \"Support @ Example\" <help@example.net>\r\nDate: Mon, 3 Jun 2002 10:25:06 -0400\r\n"},
  };
  for (const auto& c : kCases) {
    koString header(c.in);
    EXPECT_EQ(1, MimeText::RepairHeader(header)) << c.in;
    EXPECT_STREQ(c.out, header.GetString()) << c.in;
    EXPECT_EQ(0, MimeText::RepairHeader(header)) << c.in;
    EXPECT_STREQ(c.out, header.GetString()) << c.in;
  }
}

}  // namespace
