/*
 * Feeds JSON replies straight to the parsers and checks two results: the questions that land in
 * the QVExamManager singleton and the download tasks appended to the caller's list. Replies are
 * either the exam_paper.json test data or literals built inside a test. The fixture redirects the
 * app data folder to a temporary one and empties the store around each test, since ids,
 * store_index and the set of missing files depend on that shared state. Expected local paths
 * mostly come from QVNetworkManager's own mapping, with a few spelled out under the download
 * folder. Only the head image test waits for a real download, so it needs the test web API running
 * and the download manager initialized.
 */
#include "src/webapi/qv_exam_question_parser.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "src/classroom/qv_network_manager.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/download_task.h"
#include "src/webapi/qv_choice_question.h"
#include "src/webapi/qv_connection_question.h"
#include "src/webapi/qv_download_manager.h"
#include "src/webapi/qv_exam_manager.h"
#include "src/webapi/qv_question_type_tips.h"
#include "src/webapi/qv_rhythm_question.h"
#include "src/webapi/qv_sing_question.h"
#include "src/webapi/qv_window_message.h"
#include "src/webapi/testdata/standin_fixture.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

// An arbitrary handle value that is only compared with the window stored in a task. The head image
// test, which has to receive a message, uses a MessageSink window instead.
const HWND kWindow = reinterpret_cast<HWND>(static_cast<UINT_PTR>(0x4321));

// The task list as the main window receives it: it owns every task.
struct TaskList {
  // Raw pointers because the parsers take a vector of this exact type to append to. The destructor
  // frees them, so a test that leaves early through an ASSERT still releases its tasks.
  std::vector<DownloadTask*> tasks;
  ~TaskList() {
    for (DownloadTask* task : tasks) delete task;
  }
  // Keeps the order of the tasks, so one comparison checks both which files are requested and in
  // what sequence.
  std::vector<std::wstring> Urls() const {
    std::vector<std::wstring> urls;
    for (const DownloadTask* task : tasks) urls.push_back(task->url);
    return urls;
  }
};

class QVExamQuestionParserTest : public ::testing::Test {
 protected:
  // The override has to be in place before Local() or Provide() maps an address. Emptying the
  // store first lets a test expect its first question at position 0.
  void SetUp() override {
    QVPathUtils::SetAppDataForTesting(dir_.Path() + L"\\");
    QVExamManager::Instance().Release();
  }
  // Runs before the fixture's members are destroyed, so the temporary folder still exists while
  // the store is emptied and the override is cleared.
  void TearDown() override {
    QVExamManager::Instance().Release();
    QVPathUtils::ClearAppDataForTesting();
  }

  // Asks the same mapping that gives the expected save paths elsewhere, so most tests check that
  // the parser uses it, not how it spells a path.
  static std::wstring Local(const std::wstring& url) {
    return QVNetworkManager::Instance().UrlToLocalPath(url);
  }

  // Puts a file where the resource of url would be downloaded to.
  static void Provide(const std::wstring& url) {
    // The ASSERT macros need a function returning void, and a failure returns from this helper
    // only; the calling test carries on. One byte of content is enough, because a task depends on
    // the file being present and not on what it holds.
    const std::wstring path = Local(url);
    ASSERT_TRUE(ZNFilePathUtils::CreateDirectories(ZNFileName::GetDirectory(path)));
    ASSERT_TRUE(qvtest::WriteFileBytes(path, "x"));
  }

  static std::string Paper() {
    // EXPECT rather than ASSERT below, because a fatal assertion can't be used in a function that
    // returns a value. With an unreadable file the test goes on with an empty reply and fails
    // again at its check of code.
    const std::string text =
        qvtest::ReadFileBytes(qvtest::SourceDir() + L"\\src\\webapi\\testdata\\exam_paper.json");
    EXPECT_FALSE(text.empty());
    return text;
  }

  // Gives pointers to the manager's questions, not copies. Tests fetch them again after Release()
  // or ShuffleQuestions() instead of keeping an older list.
  static std::vector<const QVQuestionBase*> Stored() {
    return QVExamManager::Instance().GetQuestionsForTesting();
  }

  // Ids in store order, so comparing them shows which questions were kept and in what sequence
  // they were stored.
  static std::vector<std::wstring> Ids() {
    std::vector<std::wstring> ids;
    for (const QVQuestionBase* question : Stored()) ids.push_back(question->id);
    return ids;
  }

  // Destroyed with the fixture object, after TearDown() has run.
  qvtest::ScopedTempDir dir_;
};

// A plain array, so one side of each + must be a std::wstring: adding two wide character pointers
// doesn't compile.
const wchar_t kRes[] = L"http://res.example.com/";

TEST_F(QVExamQuestionParserTest, PaperBuildsEveryTypeByGroup) {
  TaskList list;
  // Starts at a value that is neither 0 nor -1, so the check below passes only if the parser has
  // written the code.
  int code = 7;
  QVExamQuestionParser::ParseExamQuestionRsp(Paper(), L"", kWindow, code, &list.tasks);
  ASSERT_EQ(0, code);
  // Skipped: the blocks with a numeric score, a textual is_new, type 13 and
  // no "question"; 302 and 303 carry a sub-type that filter 0 never selects.
  const std::vector<std::wstring> ids = {L"101", L"102", L"103", L"104", L"105", L"106", L"107",
                                         L"108", L"201", L"202", L"203", L"301", L"304", L"305",
                                         L"306", L"307"};
  ASSERT_EQ(ids, Ids());
  const std::vector<const QVQuestionBase*> q = Stored();
  ASSERT_EQ(ids.size(), q.size());

  // One row per stored question, in the order of ids. tips points at the table entry expected for
  // the type; nullptr stands for an empty text. Question 108 has block_index 9 while the one
  // before it has 4: the four skipped blocks between them still use up a number.
  struct Expect {
    int type;
    int group;
    int block_index;
    int index;
    int is_new;
    const std::wstring* tips;
  } expect[] = {
      {1, 1, 0, 0, 0, &QVQuestionTypeTipsGeneric[1]},
      {2, 1, 1, 0, 0, &QVQuestionTypeTipsGeneric[2]},
      {3, 1, 2, 0, 0, &QVQuestionTypeTips[3]},
      {3, 1, 2, 1, 0, &QVQuestionTypeTips[3]},
      // New rhythm questions: type 8, numbered across the group's blocks.
      {8, 1, 3, 0, 1, &QVQuestionTypeTipsGeneric[8]},
      {8, 1, 3, 1, 1, &QVQuestionTypeTipsGeneric[8]},
      {8, 1, 4, 2, 1, &QVQuestionTypeTipsGeneric[8]},
      {4, 1, 9, 0, 0, &QVQuestionTypeTips[4]},
      // Group 2: 3 is true or false, 4 is matching.
      {10, 2, 0, 0, 0, &QVQuestionTypeTipsGeneric[10]},
      {11, 2, 1, 0, 0, &QVQuestionTypeTipsGeneric[11]},
      {1, 2, 2, 0, 0, &QVQuestionTypeTipsGeneric[1]},
      // Group 3: 3 is selected by sub-type (no tips); singing keeps group 1;
      // new singing questions become type 3, numbered anew in this group.
      {12, 1, 0, 0, 0, nullptr},
      {3, 1, 1, 0, 1, &QVQuestionTypeTipsGeneric[3]},
      {3, 1, 2, 1, 1, &QVQuestionTypeTipsGeneric[3]},
      {6, 1, 3, 0, 0, &QVQuestionTypeTips[6]},
      {7, 1, 4, 0, 0, &QVQuestionTypeTips[7]},
  };
  for (size_t i = 0; i < q.size(); ++i) {
    SCOPED_TRACE(q[i]->id);
    EXPECT_EQ(expect[i].type, q[i]->type);
    EXPECT_EQ(expect[i].group, q[i]->group);
    EXPECT_EQ(expect[i].block_index, q[i]->block_index);
    EXPECT_EQ(expect[i].index, q[i]->index);
    EXPECT_EQ(expect[i].is_new, q[i]->is_new);
    EXPECT_EQ(expect[i].tips ? *expect[i].tips : std::wstring(), q[i]->tips);
    // The store was empty, so store_index and order both equal the position. They run on through
    // the three groups, unlike index, which restarts.
    EXPECT_EQ(static_cast<int>(i), q[i]->store_index);
    EXPECT_EQ(static_cast<int>(i), q[i]->order);
    EXPECT_EQ(0, q[i]->sub_type);
  }
  EXPECT_EQ(L"欢迎你 2！        10", q[0]->score_text);
  EXPECT_EQ(L"欢迎你 10！        30", q[11]->score_text);

  // Choice: image tags become markers, one path for the twice-named image;
  // options in reply order (the exam manager shuffles them).
  const auto* choice = dynamic_cast<const QVChoiceQuestion*>(q[0]);
  // A dynamic_cast to the wrong question class gives null, so this checks the class and also
  // guards the member accesses that follow.
  ASSERT_TRUE(choice);
  EXPECT_EQ(L"听/:img选出/:img", choice->content);
  ASSERT_EQ(1u, choice->images.size());
  EXPECT_EQ(Local(std::wstring(kRes) + L"img/q1.png"), choice->images[0]);
  EXPECT_EQ(Local(std::wstring(kRes) + L"pic/wx1.png"), choice->wx_music_pic);
  EXPECT_EQ(Local(std::wstring(kRes) + L"bg/b1.jpg"), choice->background_file);
  ASSERT_TRUE(choice->options);
  ASSERT_EQ(5u, choice->options->size());
  // kind is 0 for text, 1 for an image and 2 for audio, and text holds a local path for the last
  // two. index is the position in the reply, except for the fifth option: with no usable key it
  // keeps kind 0 and index 0 instead of getting index 4.
  struct Option {
    int kind;
    int index;
    std::wstring text;
  } options[] = {
      {0, 0, L"甲"},
      {1, 1, Local(std::wstring(kRes) + L"opt/o2.png")},
      {2, 2, Local(std::wstring(kRes) + L"opt/o3.mp3")},
      {0, 3, L"丁"},  // "text" wins over "image"
      {0, 0, L""},    // none of the three keys
  };
  for (const QVQuestionOption* option : *choice->options) {
    // Find the expected option by its content, whatever the shuffle did.
    bool found = false;
    for (const Option& o : options) {
      if (o.kind == option->kind && o.index == option->index && o.text == option->text) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << option->kind << " " << option->index;
  }

  // Singing: media paths, the rhythm text as given, milliseconds.
  const auto* singing = dynamic_cast<const QVSingQuestion*>(q[2]);
  ASSERT_TRUE(singing);
  EXPECT_EQ(Local(std::wstring(kRes) + L"bz/b3.mp3"), singing->banzou_file);
  EXPECT_EQ(Local(std::wstring(kRes) + L"mid/m3.mid"), singing->mid_file);
  EXPECT_EQ(Local(std::wstring(kRes) + L"pic/jp3.png"), singing->jp_music_pic);
  // Stored exactly as the reply gives it, not mapped to a local path, and r3.txt is also absent
  // from the list of fetched files below.
  EXPECT_EQ(L"r3.txt", singing->rhythm_file);
  EXPECT_EQ(2250, singing->start_ms);
  EXPECT_EQ(12005, singing->end_ms);  // "12.5": the digits after the dot are milliseconds
  EXPECT_EQ(7000, dynamic_cast<const QVSingQuestion*>(q[3])->start_ms);

  // Rhythm: a bpm of 0 or none leaves 80.
  EXPECT_EQ(80, dynamic_cast<const QVRhythmQuestion*>(q[4])->bpm);
  EXPECT_EQ(L"r5.txt", q[4]->rhythm_file);
  EXPECT_EQ(80, dynamic_cast<const QVRhythmQuestion*>(q[5])->bpm);
  EXPECT_EQ(96, dynamic_cast<const QVRhythmQuestion*>(q[6])->bpm);

  // Matching: one row per inner array; anything else is an empty row.
  const auto* matching = dynamic_cast<const QVConnectionQuestion*>(q[9]);
  ASSERT_TRUE(matching);
  EXPECT_EQ(10000, matching->timing[2]);
  EXPECT_EQ(5000, matching->timing[0]);
  // rows and each row's options are pointers, so the list is checked before its elements are read.
  // The third row exists with an empty option list, which keeps the row count equal to the entries
  // in the reply.
  ASSERT_TRUE(matching->rows);
  ASSERT_EQ(3u, matching->rows->size());
  EXPECT_EQ(2u, (*matching->rows)[0]->options->size());
  EXPECT_EQ(2u, (*matching->rows)[1]->options->size());
  EXPECT_TRUE((*matching->rows)[2]->options->empty());
  // A choice question without options gets an empty list.
  const auto* bare = dynamic_cast<const QVChoiceQuestion*>(q[10]);
  ASSERT_TRUE(bare && bare->options);
  EXPECT_TRUE(bare->options->empty());
  // The cast shows that a type 12 question is a QVSingQuestion too, so it carries start and end
  // times like type 3.
  EXPECT_EQ(500, dynamic_cast<const QVSingQuestion*>(q[11])->start_ms);

  // Every file is fetched in order: groups, blocks, items; content images,
  // then the answer's files, then the options' files.
  std::vector<std::wstring> urls;
  // img/q1.png appears once although the content names it twice. The image of the option whose
  // text wins is absent as well, as only options that resolve to a file ask for one.
  for (const wchar_t* path :
       {L"img/q1.png", L"bg/b1.jpg", L"pic/wx1.png", L"opt/o2.png", L"opt/o3.mp3",
        L"pic/wx3.png", L"pic/jp3.png", L"bg/b3.mp3", L"bz/b3.mp3", L"mid/m3.mid", L"m/1.png",
        L"m/2.mp3"}) {
    urls.push_back(kRes + std::wstring(path));
  }
  EXPECT_EQ(urls, list.Urls());
}

TEST_F(QVExamQuestionParserTest, TasksNameTheAddressTheirLocalPathAndDigest) {
  // A resource already on disk gets no task but keeps its local path.
  Provide(std::wstring(kRes) + L"bg/b1.jpg");
  // The file must be provided before the parse, because the parser decides on a task at the moment
  // it reads the address.
  TaskList list;
  int code = -1;
  QVExamQuestionParser::ParseExamQuestionRsp(Paper(), L"", kWindow, code, &list.tasks);
  ASSERT_EQ(0, code);
  EXPECT_EQ(Local(std::wstring(kRes) + L"bg/b1.jpg"), Stored()[0]->background_file);
  // The full paper gives 12 tasks on an empty folder; providing bg/b1.jpg leaves 11. That file was
  // second in the list, so pic/wx1.png moves up from position 2 to 1.
  ASSERT_EQ(11u, list.tasks.size());
  EXPECT_EQ(std::wstring(kRes) + L"pic/wx1.png", list.tasks[1]->url);

  // Digests (by python's hashlib) of the address text, not of the file.
  struct Case {
    size_t task;
    const wchar_t* path;
    const wchar_t* md5;
    bool first;
  } cases[] = {
      {0, L"img/q1.png", L"D0EAC6363E801B1C636615E7855833CF", true},  // content image
      {2, L"opt/o2.png", L"64930F354DCDBAB4E6633E615DBA1748", true},  // option image
      {3, L"opt/o3.mp3", L"9DF1EBCEE2CAAA15EA3D9EDAFE295360", false},  // option audio
  };
  // Each case picks its task by position in the list of 11. The expected digests are upper-case
  // hex, and the comparison is case-sensitive.
  for (const Case& c : cases) {
    const DownloadTask& task = *list.tasks[c.task];
    const std::wstring url = kRes + std::wstring(c.path);
    EXPECT_EQ(url, task.url);
    EXPECT_EQ(kQVDownloadExamResource, task.kind);
    EXPECT_EQ(Local(url), task.save_path);
    EXPECT_EQ(c.md5, task.md5) << c.path;
    EXPECT_EQ(c.first, task.first) << c.path;
    EXPECT_EQ(kWindow, task.window);
    // A new task allows three tries and has used none.
    EXPECT_EQ(3, task.max_tries);
    EXPECT_EQ(0, task.tries);
    EXPECT_FALSE(task.progress);
  }
  // The picture flag: images yes, background, accompaniment and MIDI no.
  const bool firsts[] = {true, true, true, false, true, true, false, false, false, true, false};
  // Walks the 11 tasks in list order. Positions 6 to 8 are bg/b3.mp3, bz/b3.mp3 and mid/m3.mid; 3
  // and 10 are audio options. These five carry false, and the six .png files carry true.
  for (size_t i = 0; i < list.tasks.size(); ++i) {
    EXPECT_EQ(firsts[i], list.tasks[i]->first) << list.tasks[i]->url;
  }
  // Here the path is written out: the host is dropped, the rest of the address goes under the
  // download folder, and slashes become backslashes.
  const std::wstring expected_dir = QVPathUtils::GetDownloadDir();
  EXPECT_EQ(expected_dir + L"img\\q1.png", list.tasks[0]->save_path);
}

TEST_F(QVExamQuestionParserTest, AddressDigestsAndRefusedAddresses) {
  TaskList list;
  int code = -1;
  // The u8 prefix fixes the bytes of the non-ASCII file name to UTF-8 whatever the compiler's
  // execution character set, and the expected digest depends on those bytes.
  QVExamQuestionParser::ParseExamQuestionRsp(
      u8R"({"code":0,"data":{"1":[{"conf":{"question_type":"1","number":"1","score":"1",)"
      u8R"("total":"1","desc":"","is_new":0},"question":[{"id":"1","answer":)"
      u8R"({"background_file":"http://res.example.com/bg/图.jpg",)"
      u8R"("wx_music_pic":"http://res.example.com/a/../../../x.png",)"
      u8R"("options":[{"audio":"http://res.example.com/a/./b.mp3"}]}}]}]}})",
      L"", kWindow, code, &list.tasks);
  // The digest of a non-ASCII address is over its UTF-8 bytes.
  ASSERT_EQ(3u, list.tasks.size());
  EXPECT_EQ(L"6811D6BEE854E79E0A164119BB111C92", list.tasks[0]->md5);
  // Addresses that would leave the download folder give no path, and a task
  // without one, which fails when it is downloaded: the paper can't start
  // without the file.
  EXPECT_FALSE(list.tasks[0]->save_path.empty());
  // Tasks 1 and 2 are the picture with ".." parts and the audio with a "." part. A single dot is
  // refused as well, although a/./b.mp3 would resolve to a place inside the folder.
  for (size_t i = 1; i < list.tasks.size(); ++i) {
    EXPECT_TRUE(list.tasks[i]->save_path.empty()) << list.tasks[i]->url;
  }
  ASSERT_EQ(1u, Stored().size());
  const auto* choice = dynamic_cast<const QVChoiceQuestion*>(Stored()[0]);
  ASSERT_TRUE(choice && choice->options && choice->options->size() == 1);
  EXPECT_TRUE(choice->wx_music_pic.empty());
  // The option keeps its audio kind and only loses its path, so kind 2 doesn't guarantee that text
  // names a file.
  EXPECT_EQ(2, (*choice->options)[0]->kind);
  EXPECT_TRUE((*choice->options)[0]->text.empty());
}

TEST_F(QVExamQuestionParserTest, FilterSelectsGroupSingingBySubType) {
  TaskList list;
  int code = -1;
  QVExamQuestionParser::ParseExamQuestionRsp(Paper(), L"2", kWindow, code, &list.tasks);
  ASSERT_EQ(0, code);
  // With a filter, items of types 3-7 that carry a sub-type go (104, 305,
  // 307);
  // of the type-12 block, items without one stay (301) and items whose
  // sub-type is the filter (302) stay with it.
  const std::vector<std::wstring> ids = {L"101", L"102", L"103", L"105", L"106", L"107", L"108",
                                         L"201", L"202", L"203", L"301", L"302", L"304", L"306"};
  ASSERT_EQ(ids, Ids());
  const std::vector<const QVQuestionBase*> q = Stored();
  // q[11] is 302, the item whose sub-type equals the filter. It takes index 1 after 301 in the
  // same block and records the sub-type; 301 has none and stays at 0.
  EXPECT_EQ(12, q[11]->type);
  EXPECT_EQ(2, q[11]->sub_type);
  EXPECT_EQ(1, q[11]->index);
  EXPECT_EQ(0, q[10]->sub_type);

  // The store keeps growing with each paper.
  int again = -1;
  TaskList more;
  QVExamQuestionParser::ParseExamQuestionRsp(Paper(), L"", kWindow, again, &more.tasks);
  // 14 questions from the filtered paper plus 16 from the unfiltered one. Ids that occur in both
  // are stored twice, and store_index runs on, so the first question of the second paper gets 14.
  ASSERT_EQ(30u, Stored().size());
  EXPECT_EQ(14, Stored()[14]->store_index);
}

// What the request thread does with a type-10 reply: parse with the
// selector, then reorder the store.
TEST_F(QVExamQuestionParserTest, FilteredPaperThenShuffleKeepsAllButGroupSinging) {
  TaskList list;
  int code = -1;
  QVExamQuestionParser::ParseExamQuestionRsp(Paper(), L"2", kWindow, code, &list.tasks);
  QVExamManager::Instance().ShuffleQuestions();
  std::vector<std::wstring> ids = Ids();
  // The shuffled order can't be predicted, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  // The filtered paper stores 14 questions. The two of type 12, 301 and 302, are gone after the
  // shuffle, which leaves 12; the group 3 singing questions of type 3 and 6, 304 and 306, stay.
  const std::vector<std::wstring> expected = {L"101", L"102", L"103", L"105", L"106", L"107",
                                              L"108", L"201", L"202", L"203", L"304", L"306"};
  EXPECT_EQ(expected, ids);
  const std::vector<const QVQuestionBase*> q = Stored();
  // Shuffling renumbers order, so it matches the new position again.
  for (size_t i = 0; i < q.size(); ++i) EXPECT_EQ(static_cast<int>(i), q[i]->order);
  // The group-2 choice questions come last, after every group-1 bucket.
  ASSERT_EQ(12u, q.size());
  EXPECT_EQ(2, q[9]->group);
  EXPECT_EQ(2, q[10]->group);
  EXPECT_EQ(2, q[11]->group);
}

TEST_F(QVExamQuestionParserTest, RepliesThatParseNothing) {
  // code is what the caller must see. -1 covers replies without an integer code; 5 is passed on
  // and the data beside it is left unread. With code 0, groups of the wrong kind, and entries in a
  // group that aren't objects, are skipped without turning the result into an error.
  struct Case {
    const char* reply;
    int code;
  } cases[] = {
      {"not json", -1},
      {"[1,2]", -1},
      {R"({"msg":"no code"})", -1},
      {R"({"code":"0","data":{}})", -1},  // a code sent as text is no code
      {R"({"code":5,"data":{"1":[{"conf":{}}]}})", 5},
      {R"({"code":0})", 0},
      {R"({"code":0,"data":[]})", 0},
      {R"({"code":0,"data":{"1":[],"2":null}})", 0},
      {R"({"code":0,"data":{"1":{"conf":1},"2":"x","3":[1,"a",null]}})", 0},
  };
  for (const Case& c : cases) {
    TaskList list;
    // 99 is not an expected value in any case, so even the -1 results must have been written by
    // the parser.
    int code = 99;
    QVExamQuestionParser::ParseExamQuestionRsp(c.reply, L"", kWindow, code, &list.tasks);
    EXPECT_EQ(c.code, code) << c.reply;
    EXPECT_TRUE(list.tasks.empty()) << c.reply;
    EXPECT_TRUE(Stored().empty()) << c.reply;
  }
}

TEST_F(QVExamQuestionParserTest, ContentImageTags) {
  // In the first case three tags name two different addresses: three markers, two paths and two
  // tasks. In the last one the marker is set and a task is made but no path is stored, so a text
  // can hold more markers than images has entries.
  struct Case {
    const char* content;
    const wchar_t* text;
    std::vector<std::wstring> images;  // names under the download folder
    size_t tasks;
  } cases[] = {
      {"a<img>http://x.com/1.png</img>b<img>http://x.com/2.png</img>c<img>http://x.com/1.png</img>",
       L"a/:imgb/:imgc/:img",
       {L"1.png", L"2.png"},
       2},
      // An empty tag ends the scan, and stays, as does an unclosed one.
      {"<img></img><img>http://x.com/1.png</img>", L"<img></img><img>http://x.com/1.png</img>", {},
       0},
      {"a<img>http://x.com/1.png</img><img>http://x.com/2.png", L"a/:img<img>http://x.com/2.png",
       {L"1.png"},
       1},
      {"no images", L"no images", {}, 0},
      // A name that would leave the download folder is marked and gets no
      // path; its task has none either and fails when downloaded.
      {"a<img>http://x.com/../../evil.dll</img>", L"a/:img", {}, 1},
  };
  for (const Case& c : cases) {
    // Each case reads Stored()[0], so the question of the case before has to be removed first.
    QVExamManager::Instance().Release();
    // The content is pasted into the JSON text unescaped, so a case must not contain a double
    // quote or a backslash.
    const std::string reply =
        std::string(R"({"code":0,"data":{"2":[{"conf":{"question_type":"3","number":"1",)"
                    R"("score":"1","total":"1","desc":"","is_new":0},"question":[{"id":"1",)"
                    R"("content":")") +
        c.content + R"("}]}]}})";
    TaskList list;
    int code = -1;
    QVExamQuestionParser::ParseExamQuestionRsp(reply, L"", kWindow, code, &list.tasks);
    ASSERT_EQ(1u, Stored().size()) << c.content;
    const QVQuestionBase* question = Stored()[0];
    EXPECT_EQ(c.text, question->content);
    std::vector<std::wstring> images;
    for (const std::wstring& name : c.images) images.push_back(QVPathUtils::GetDownloadDir() + name);
    EXPECT_EQ(images, question->images) << c.content;
    EXPECT_EQ(c.tasks, list.tasks.size()) << c.content;
    for (const DownloadTask* task : list.tasks) {
      // The refused address is recognized by its "..", so a task is expected to lack a path
      // exactly when its address contains that.
      const bool refused = task->url.find(L"..") != std::wstring::npos;
      EXPECT_EQ(refused, task->save_path.empty()) << task->url;
    }
  }
}

TEST_F(QVExamQuestionParserTest, StartAndEndTextsBecomeMilliseconds) {
  // Whole seconds times 1000, plus the digits after the dot read as a plain number: "12.500" gives
  // 12000 + 500 and "12.5" gives 12000 + 5. With a second dot only the seconds count, so "1.2.3"
  // gives 1000. Empty or non-numeric text gives 0.
  struct Case {
    const char* text;
    int ms;
  } cases[] = {
      {"12.500", 12500}, {"12.5", 12005}, {"12", 12000}, {"1.2.3", 1000},
      {"", 0},           {"2.250", 2250}, {"3.", 3000},  {"x", 0},
  };
  // The cases become the items of a single block. They share the id "1", which is fine because
  // questions with equal ids are stored separately.
  std::string items;
  for (const Case& c : cases) {
    if (!items.empty()) items += ",";
    items += std::string(R"({"id":"1","answer":{"start":")") + c.text + R"(","end":")" + c.text +
             R"("}})";
  }
  const std::string reply =
      R"({"code":0,"data":{"1":[{"conf":{"question_type":"5","number":"1","score":"1",)"
      R"("total":"1","desc":"","is_new":0},"question":[)" +
      items + "]}]}}";
  TaskList list;
  int code = -1;
  QVExamQuestionParser::ParseExamQuestionRsp(reply, L"", kWindow, code, &list.tasks);
  const std::vector<const QVQuestionBase*> q = Stored();
  // No item may be dropped, or q[i] would no longer line up with cases[i] in the loop below.
  ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    const auto* singing = dynamic_cast<const QVSingQuestion*>(q[i]);
    ASSERT_TRUE(singing);
    EXPECT_EQ(cases[i].ms, singing->start_ms) << cases[i].text;
    EXPECT_EQ(cases[i].ms, singing->end_ms) << cases[i].text;
  }
}

// The string repeats the suite and test name, so it has to change together with them.
QV_STARTS_THREADS("QVExamQuestionParserTest.SingleQuestionsTakeTheirTypeAndGroupFromEachItem",
                  "the missing image is queued on the download manager's worker");
TEST_F(QVExamQuestionParserTest, SingleQuestionsTakeTheirTypeAndGroupFromEachItem) {
  // The line breaks inside the raw literal are plain JSON whitespace. The entries include one that
  // isn't an object, one with an unknown type and one without a type, and all three are passed
  // over.
  const char* reply = u8R"({"code":0,"data":[
    {"question_type":"5","stype":"1","id":"s5","answer":{"start":"1.500"}},
    "not an object",
    {"question_type":"3","stype":"2","id":"tf","answer":{"options":[{"text":"对"},{"text":"错"}]}},
    {"question_type":"3","stype":"3","id":"sing3"},
    {"question_type":"4","stype":"2","id":"match","answer":{"options":[[{"text":"a"}]]}},
    {"question_type":"9","stype":"1","id":"r9","answer":{"bpm":"120"}},
    {"question_type":"13","stype":"1","id":"unknown"},
    {"stype":"1","id":"no-type"},
    {"question_type":"1","id":"no-stype","content":"<img>http://res.example.com/img/s.png</img>",
     "answer":{"options":[{"image":"http://res.example.com/opt/s.png"}]}}
  ]})";
  TaskList list;
  int code = -1;
  QVExamQuestionParser::ParseExamQuestionSignalRsp(reply, kWindow, code, &list.tasks);
  ASSERT_EQ(0, code);
  const std::vector<std::wstring> ids = {L"s5", L"tf", L"sing3", L"match", L"r9", L"no-stype"};
  ASSERT_EQ(ids, Ids());
  const std::vector<const QVQuestionBase*> q = Stored();
  // index is the position in the array, counting skipped entries: "tf" follows the bad entry and
  // gets 2, and "no-stype" comes after two skipped items and gets 8. A missing stype means group
  // 1. In group 3 type 3 stays 3 here, where a paper's group 3 turns it into 12.
  struct Expect {
    int type;
    int group;
    int index;
  } expect[] = {{3, 1, 0}, {10, 2, 2}, {3, 3, 3}, {11, 2, 4}, {8, 1, 5}, {1, 1, 8}};
  for (size_t i = 0; i < q.size(); ++i) {
    SCOPED_TRACE(q[i]->id);
    EXPECT_EQ(expect[i].type, q[i]->type);
    EXPECT_EQ(expect[i].group, q[i]->group);
    EXPECT_EQ(expect[i].index, q[i]->index);
    EXPECT_EQ(QVQuestionTypeTipsGeneric[expect[i].type], q[i]->tips);
    // Each question here is marked new, and store_index stays 0 even though six are stored, so
    // store_index can't tell single questions apart.
    EXPECT_EQ(1, q[i]->is_new);
    EXPECT_EQ(0, q[i]->store_index);
    EXPECT_EQ(0, q[i]->block_index);
    EXPECT_EQ(0, q[i]->sub_type);
    EXPECT_EQ(L"欢迎你 100！        100", q[i]->score_text);
  }
  EXPECT_EQ(1500, dynamic_cast<const QVSingQuestion*>(q[0])->start_ms);
  EXPECT_EQ(120, dynamic_cast<const QVRhythmQuestion*>(q[4])->bpm);
  EXPECT_EQ(10000, q[3]->timing[2]);
  // The content image comes before the option's image, the same order as in a paper.
  ASSERT_EQ(2u, list.tasks.size());
  EXPECT_EQ(std::wstring(kRes) + L"img/s.png", list.tasks[0]->url);
  EXPECT_TRUE(list.tasks[0]->first);
  EXPECT_EQ(std::wstring(kRes) + L"opt/s.png", list.tasks[1]->url);
  EXPECT_EQ(Local(std::wstring(kRes) + L"opt/s.png"), list.tasks[1]->save_path);
  EXPECT_EQ(kQVDownloadExamResource, list.tasks[1]->kind);

  // data as an object, or a failed code: nothing.
  QVExamManager::Instance().Release();
  for (const char* other : {R"({"code":0,"data":{"0":{}}})", R"({"code":3,"data":[{}]})"}) {
    TaskList none;
    code = -1;
    QVExamQuestionParser::ParseExamQuestionSignalRsp(other, kWindow, code, &none.tasks);
    EXPECT_TRUE(Stored().empty()) << other;
    EXPECT_TRUE(none.tasks.empty()) << other;
  }
  // code is reset for each reply, so after the loop it holds the result of the last one: the 3 is
  // reported even though its data was ignored.
  EXPECT_EQ(3, code);
}

TEST_F(QVExamQuestionParserTest, StudentInformationWithoutDataReadsOnlyTheMessage) {
  // Data is read only with code 0 and an object under "data". The first case fails on the code,
  // the second on the kind of data, the third has no code at all; in these three the message is
  // still taken. Text that isn't JSON leaves it empty.
  struct Case {
    const char* reply;
    int code;
    const wchar_t* msg;
  } cases[] = {
      {u8R"({"code":5,"msg":"学号不存在","data":{"number":3,"student_name":"张三"}})", 5,
       L"学号不存在"},
      {R"({"code":0,"msg":"no data","data":[]})", 0, L"no data"},
      {R"({"msg":"no code","data":{"number":3}})", -1, L"no code"},
      {"garbage", -1, L""},
  };
  for (const Case& c : cases) {
    QVStudentInfoCheckRsp rsp;
    QVExamQuestionParser::ParseInformationCheckRsp(c.reply, kWindow, rsp);
    EXPECT_EQ(c.code, rsp.code) << c.reply;
    EXPECT_EQ(c.msg, rsp.msg) << c.reply;
    // 1 is the value number has when no data was read; the 3 in two of the replies must not show
    // up here.
    EXPECT_EQ(1, rsp.number) << c.reply;
    EXPECT_TRUE(rsp.head_img.empty()) << c.reply;
    EXPECT_TRUE(rsp.student_name.empty()) << c.reply;
  }
}

QV_STARTS_THREADS("QVExamQuestionParserTest.StudentInformationQueuesAMissingHeadImage",
                  "the missing image is queued on the download manager's worker");
// The head image goes to the download manager itself, and only when it is
// missing: the queue runs in order, so the first result is the missing one.
TEST_F(QVExamQuestionParserTest, StudentInformationQueuesAMissingHeadImage) {
  // Stops at once when the server isn't running, instead of waiting for a download that can't
  // succeed.
  ASSERT_NE(0, qvtest::StandinPort()) << "the stand-in web API is not running";
  QVHttpClient::GlobalInit();
  qvtest::MessageSink sink;
  ASSERT_TRUE(sink.window() != nullptr);
  // The manager must be initialized before the parser runs, since the parser hands the missing
  // image straight to it, and the window must exist because the result is posted there.
  QVDownloadManager::Instance().Init();

  const std::string present = qvtest::StandinBase() + "/files/small.bin";
  const std::string missing = qvtest::StandinBase() + "/files/res/a/b.mp3";
  // Only the first of the two files is put on disk, so only the second address should lead to a
  // download.
  Provide(ZNStringConvert::Utf8ToZNString(present.c_str()));
  for (const std::string& url : {present, missing}) {
    QVStudentInfoCheckRsp rsp;
    const std::string reply = u8R"({"code":0,"msg":"ok","data":{"number":17,"head_img":")" + url +
                              u8R"(","student_name":"李四"}})";
    QVExamQuestionParser::ParseInformationCheckRsp(reply, sink.window(), rsp);
    EXPECT_EQ(0, rsp.code);
    EXPECT_EQ(17, rsp.number);
    EXPECT_EQ(L"李四", rsp.student_name);
    // The local path is filled in for both addresses, so a caller can't take a non-empty head_img
    // as proof that the file has arrived.
    EXPECT_EQ(Local(ZNStringConvert::Utf8ToZNString(url.c_str())), rsp.head_img);
    // The reply says "ok", but the message is left out when the check succeeded and the data was
    // read.
    EXPECT_TRUE(rsp.msg.empty());
  }

  MSG msg;
  // Waits up to 15 seconds for the worker's message.
  const bool got = sink.Next(msg, 15000);
  // Releases the manager before the assertion, which would leave the test on a timeout and skip
  // the release.
  QVDownloadManager::Instance().Release();
  ASSERT_TRUE(got);
  // The message carries the task as a pointer in wParam, and the receiver owns it from here on;
  // the unique_ptr frees it even when a later check fails.
  std::unique_ptr<DownloadTask> task(reinterpret_cast<DownloadTask*>(msg.wParam));
  EXPECT_EQ(static_cast<UINT>(WM_QV_DOWNLOAD_DONE), msg.message);
  const std::wstring url = ZNStringConvert::Utf8ToZNString(missing.c_str());
  EXPECT_EQ(kQVDownloadHeadImage, task->kind);
  EXPECT_EQ(url, task->url);
  EXPECT_EQ(Local(url), task->save_path);
  // The digest is taken over the UTF-8 address, not the wide string stored in url.
  EXPECT_EQ(ZNMD5Utils::CalcuteMD5String(missing), task->md5);
  EXPECT_EQ(sink.window(), task->window);
  EXPECT_FALSE(task->first);
  EXPECT_FALSE(task->progress);
  // The file must already be at its final path when the done message is received.
  EXPECT_TRUE(ZNFilePathUtils::IsExistsFile(Local(url)));
}

}  // namespace
}  // namespace ZnLib
