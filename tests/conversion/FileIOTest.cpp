/*
 * Checks the file layer on real files in a sandbox folder, then the hash and the names of
 * journals, which need no file. A typical file test makes a file, reads or rewrites it, and
 * compares bytes, inode, mode or error text with what must hold afterwards. TSandbox itself is the
 * fixture, under the suite name TFileIO. Tests of FIFOs, sockets, symbolic links and modes are
 * compiled for POSIX only.
 */
#include "FileIO.h"
#include "Errors.h"
#include "JournalRecord.h"
#include "Sandbox.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <functional>

namespace {

using TFileIO = TSandbox;

// The message of the exception that Action raises, or "" when it raises none.
template <class TError> std::string ErrorOf(const std::function<void()> &Action)
{
  // Only a TError is caught; an exception of another type leaves through here and fails the
  // calling test.
  try {
    Action();
  } catch (const TError &Error) {
    return Error.what();
  }
  return "";
}

TEST_F(TFileIO, ReadsEveryByte)
{
  std::string Bytes;
  // The counter is an int because a char cannot reach 256. The bytes include NUL, CR, LF and 0x1A,
  // which a read in text mode could alter.
  for (int Value = 0; Value < 256; ++Value)
    Bytes += static_cast<char>(Value);
  EXPECT_EQ(ReadFileForConversion(MakeFile("all", Bytes)), Bytes);
  EXPECT_EQ(ReadFileForConversion(MakeFile("empty", "")), "");
}

TEST_F(TFileIO, RewritesInPlace)
{
  struct TCase {
    const char *Name;
    std::string Old;
    std::string New;
  };
  // "shrinks" goes from 9 bytes to 6, so a rewrite that did not cut the file would leave 3 old
  // bytes at its end.
  const TCase Cases[] = {
      {"grows", "abc", "abcdefgh\r\n"},    {"shrinks", "a\n\n\n\nb\n\n\n", "a\r\nb\r\n"},
      {"same length", "a\nb\n", "a\r\nb"}, {"to empty", "\n\n\n", ""},
      {"from empty", "", "x\r\n"},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string FileName = MakeFile("f", Case.Old);
    // A rewrite that put a new file in place of the old one would leave this second name with the
    // old bytes.
    ASSERT_TRUE(MakeHardLink(FileName, Path("hard")));
#ifndef _WIN32
    ASSERT_EQ(::chmod(FileName.c_str(), 0640), 0);
#endif
    const std::uint64_t Before = Inode(FileName);
    RewriteFile(FileName, Case.Old, Case.New);
    EXPECT_EQ(Contents(FileName), Case.New);
    EXPECT_EQ(Contents(Path("hard")), Case.New);
    EXPECT_EQ(Inode(FileName), Before);
#ifndef _WIN32
    struct stat Status {};
    ::stat(FileName.c_str(), &Status);
    // The mask drops the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(Status.st_mode & 07777, 0640u);
#endif
    // The next round links under the same name, and a hard link cannot take a name that exists.
    std::filesystem::remove(PathOf(Path("hard")));
  }
}

TEST_F(TFileIO, RewriteCreatesAMissingFile)
{
  RewriteFile(Path("new.ini"), "", "[Settings]\r\n");
  EXPECT_EQ(Contents(Path("new.ini")), "[Settings]\r\n");
}

TEST_F(TFileIO, RewriterWritesPiecesInOrder)
{
  const std::string FileName = MakeFile("f", "0123456789");
  {
    // The size given is that of all pieces together: 2 + 0 + 3 + 1 = 6. The old file has 10 bytes,
    // so "6789" must go.
    TFileRewriter Rewriter(FileName, "0123456789", 6);
    for (const std::string_view Piece : {"ab", "", "cde", "f"})
      Rewriter.Write(Piece);
    // Without this call the end of the scope would put the old bytes back, as the next test shows.
    Rewriter.Finish();
  }
  EXPECT_EQ(Contents(FileName), "abcdef");
}

// An exception of the producer between two pieces must not leave a file half
// written.
TEST_F(TFileIO, RewriterLeftUnfinishedPutsTheOldBytesBack)
{
  const std::string FileName = MakeFile("f", "old");
  try {
    // 12 bytes are announced and 8 written, already more than the 3 old ones, so putting them back
    // must also shorten the file. The destructor does this while the exception unwinds, before the
    // catch is entered.
    TFileRewriter Rewriter(FileName, "old", 12);
    Rewriter.Write("new and ");
    throw std::runtime_error("producer failed");
  } catch (const std::runtime_error &) {
  }
  EXPECT_EQ(Contents(FileName), "old");
}

// Every refusal of the read happens before a byte is read and leaves the file
// as it was.
TEST_F(TFileIO, ReadRefusals)
{
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs, sockets, symbolic links and /dev are POSIX's; the Windows refusals are in Win32FileTest";
#else
  MakeFile("readonly", "keep me\n");
  // The mode still permits reading, yet the read is expected to fail with ioAccessDenied.
  ASSERT_EQ(::chmod(Path("readonly").c_str(), 0444), 0);
  MakeFile("plain", "x");
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0666), 0);
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  const int Socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  const std::string SocketName = Path("socket");
  // sun_path is a short fixed array, so a sandbox with a long path goes without the socket case.
  // The strict comparison leaves room for the closing NUL, which the zeroed Address supplies.
  const bool HaveSocket = SocketName.size() < sizeof Address.sun_path;
  if (HaveSocket) {
    SocketName.copy(Address.sun_path, sizeof Address.sun_path - 1);
    ASSERT_EQ(::bind(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof Address), 0);
  }

  struct TCase {
    std::string Name;
    int Number;
  };
  // A missing file and a missing folder give different codes; a plain file used as a folder counts
  // as the latter. Reading the FIFO would wait for a writer, and /dev/zero has no end, so a missed
  // refusal could hang here.
  std::vector<TCase> Cases = {
      {"missing", ioFileNotFound},     {"dangling", ioFileNotFound},  {"nofolder/missing", ioPathNotFound},
      {"plain/below", ioPathNotFound}, {"readonly", ioAccessDenied},  {"folder", ioAccessDenied},
      {"fifo", ioAccessDenied},        {"/dev/null", ioAccessDenied}, {"/dev/zero", ioAccessDenied},
  };
  if (HaveSocket)
    Cases.push_back({"socket", ioAccessDenied});
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string FileName = Case.Name.front() == '/' ? Case.Name : Path(Case.Name);
    try {
      ReadFileForConversion(FileName);
      ADD_FAILURE() << "no error";
    } catch (const EInOutError &Error) {
      EXPECT_EQ(Error.ErrorCode(), Case.Number);
      EXPECT_EQ(Error.what(), InOutErrorMessage(Case.Number));
    }
  }
  ::close(Socket);
  EXPECT_EQ(Contents(Path("readonly")), "keep me\n");
#endif
}

TEST_F(TFileIO, RewriteRefusalsLeaveTheFileUntouched)
{
  const std::string ReadOnly = MakeFile("readonly", "keep me\n");
  ASSERT_TRUE(MakeReadOnly(ReadOnly));
#ifdef _WIN32
  const std::string Denied = SystemErrorText(ERROR_ACCESS_DENIED);
#else
  const std::string Denied = "Permission denied";
#endif
  // The whole message is compared here; the refusals below only need an EFCreateError with some
  // text.
  EXPECT_EQ(ErrorOf<EFCreateError>([&] { RewriteFile(ReadOnly, "keep me\n", "new\r\n"); }),
            "Cannot create file \"" + ReadOnly + "\". " + Denied);
  EXPECT_EQ(Contents(ReadOnly), "keep me\n");

#ifndef _WIN32
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0666), 0);
  EXPECT_NE(ErrorOf<EFCreateError>([&] { RewriteFile(Path("fifo"), "", "x"); }), "");
#endif
  EXPECT_NE(ErrorOf<EFCreateError>([&] { RewriteFile(Path("nofolder/f"), "", "x"); }), "");
  EXPECT_NE(ErrorOf<EFCreateError>([&] { RewriteFile(FolderName(), "", "x"); }), "");
}

// A journal's hash depends only on the bytes, however they are cut into
// pieces; one byte more, less or changed gives another.
TEST(TJournalRecordTest, HashIgnoresHowTheBytesAreCut)
{
  std::string Bytes;
  // The cast keeps the low 8 bits: index 37 gives 259, stored as 3. As 7 is odd, all 256 byte
  // values occur.
  for (int Index = 0; Index < 1000; ++Index)
    Bytes += static_cast<char>(Index * 7);
  TByteHash Whole;
  Whole.Add(Bytes);
  // Pieces of 31, 32 and 33 bytes do not divide 1000, so their last piece is shorter: 8, 8 and 10
  // bytes.
  for (const std::size_t Piece : {std::size_t{1}, std::size_t{5}, std::size_t{31}, std::size_t{32}, std::size_t{33}}) {
    SCOPED_TRACE(Piece);
    TByteHash Cut;
    for (std::size_t Offset = 0; Offset < Bytes.size(); Offset += Piece)
      Cut.Add(std::string_view(Bytes).substr(Offset, Piece));
    EXPECT_EQ(Cut.Value(), Whole.Value());
  }
  std::string Longer = Bytes;
  // A hash that filled up with zeros and ignored the length could miss an added NUL.
  Longer.push_back('\0');
  std::string Changed = Bytes;
  // The first byte was 0, so this is certain to change it.
  Changed[0] = 'x';
  for (const std::string &Other : {Longer, Bytes.substr(1), Changed}) {
    TByteHash Hash;
    Hash.Add(Other);
    EXPECT_NE(Hash.Value(), Whole.Value());
  }
}

// Every file name up to 255 bytes gets a journal name of at most 255 bytes
// that starts with the file's name; two long names with the same start get
// two journals, and a UTF-8 character is never cut.
TEST(TJournalRecordTest, JournalNamesFitEveryFileName)
{
  EXPECT_EQ(JournalLastName("notes.txt"), ".notes.txt.ketra-journal");
  std::string Fits(".");
  // 1 + 240 + 14 = 255 bytes: 240 is the longest name that fits unshortened, and 241 below is the
  // first that does not.
  Fits.append(240, 'a').append(".ketra-journal");
  EXPECT_EQ(JournalLastName(std::string(240, 'a')), Fits);
  std::string Long(220, 'a');
  Long.append("\xC3\xA9\xC3\xA9").append(20, 'b');
  for (const std::string &Name : {std::string(241, 'a'), std::string(255, 'a'), Long}) {
    const std::string Journal = JournalLastName(Name);
    EXPECT_LE(Journal.size(), LongestName);
    EXPECT_TRUE(IsJournalLastName(Journal));
    EXPECT_EQ(Journal.substr(1, 200), Name.substr(0, 200));
  }
  // The names differ in their last byte only, which the shortened start cannot show.
  EXPECT_NE(JournalLastName(std::string(255, 'a')), JournalLastName(std::string(254, 'a') + "b"));
  // The cut falls before the two-byte character that would not fit whole.
  const std::string Cut = JournalLastName(Long);
  // Between the leading dot and the '~' stand 220 letters and the first two-byte character, 222
  // bytes; the second would need bytes 222 and 223.
  EXPECT_EQ(Cut.substr(1, Cut.find('~') - 1), Long.substr(0, 222));
}

} // namespace
