// What a compress run prints of the paths it switched: the text line of each
// path and the JSON object of the whole run, exact to the byte.
#include "cli/CliRun.h"
#include "report/CompressReport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using densora::report::FormatCompressJson;
using densora::report::SwitchedPath;
using densora::report::SwitchedPathLine;

TEST(CompressReport, EachPathLineHasItsFiguresInTheListsTexts)
{
    const struct {
        SwitchedPath path;
        const char* line;
    } cases[] = {
        {{"docs/a.bin", 12 << 20, 3 << 20}, "docs/a.bin    Size: 12 MB    Compresed: 3 MB    Ratio: 75 %\n"},
        {{"empty", 0, 0}, "empty    Size: 0 KB    Compresed: 0 KB    Ratio: 0 %\n"},
        // A name that would break the line is escaped, one that is not UTF-8 kept.
        {{"tab\there\xff", 4096, 8192}, "tab\\there\xff    Size: 4 KB    Compresed: 8 KB    Ratio: -100 %\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SwitchedPathLine(c.path), c.line) << c.path.path;
}

TEST(CompressReport, JsonOfARunWithNothingDone)
{
    const densora::compress::JobResult job;
    EXPECT_EQ(FormatCompressJson(true, {}, job),
              "{\n  \"command\": \"decompress\",\n  \"paths\": [],\n  \"switched\": 0,\n  \"passed_over\": 0,\n"
              "  \"already_compressed\": 0,\n  \"folders_not_visited\": 0,\n  \"cancelled\": false,\n"
              "  \"not_tried\": 0,\n  \"notes\": [],\n  \"refused\": 0,\n  \"refusals\": []\n}\n");
}

TEST(CompressReport, JsonCarriesEveryFigureNoteAndRefusalAndFollowsTheSchema)
{
    densora::compress::JobResult job;
    job.result.switched = 7;
    job.result.passedOver = 2;
    job.result.alreadyCompressed = 1;
    job.result.notes = {"note one", "note \"two\""};
    job.result.refusals.push_back({"/m/closed\xff", "permission denied", {}});
    job.result.refusals.push_back({"/m/busy", "in use", {}});
    job.foldersNotVisited = 1;
    job.cancelled = true;
    job.notTried = 3;
    const std::vector<SwitchedPath> done{{"/m/a", 8192, 1024}, {"/m/b\xfe", 0, 0}};
    const std::string json = FormatCompressJson(false, done, job);
    EXPECT_EQ(
        json,
        "{\n  \"command\": \"compress\",\n  \"paths\": [\n"
        "    {\"path\": \"/m/a\", \"size\": 8192, \"on_disk\": 1024, \"ratio\": 88, \"ratio_text\": \"88 %\"},\n"
        "    {\"path\": \"/m/b\\ufffd\", \"path_bytes\": \"L20vYv4=\", \"size\": 0, \"on_disk\": 0, \"ratio\": 0, "
        "\"ratio_text\": \"0 %\"}\n  ],\n"
        "  \"switched\": 7,\n  \"passed_over\": 2,\n  \"already_compressed\": 1,\n  \"folders_not_visited\": 1,\n"
        "  \"cancelled\": true,\n  \"not_tried\": 3,\n  \"notes\": [\"note one\", \"note \\\"two\\\"\"],\n"
        "  \"refused\": 2,\n  \"refusals\": [\n"
        "    {\"path\": \"/m/closed\\ufffd\", \"path_bytes\": \"L20vY2xvc2Vk/w==\", \"reason\": \"permission "
        "denied\"},\n"
        "    {\"path\": \"/m/busy\", \"reason\": \"in use\"}\n  ]\n}\n");
    EXPECT_EQ(densora::test::SchemaComplaint(json), "") << json;
}
