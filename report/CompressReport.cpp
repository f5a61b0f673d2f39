#include "report/CompressReport.h"

#include "report/TextEscape.h"
#include "voxutils/text/SizeText.h"

namespace densora::report {

std::string SwitchedPathLine(const SwitchedPath& path)
{
    const auto texts = FormatSizePair(path.size, path.onDisk);
    return EscapeField(path.path) + "    Size: " + texts.first + "    Compresed: " + texts.second +
           "    Ratio: " + SavingText(path.size, path.onDisk) + "\n";
}

std::string FormatCompressJson(bool decompress, const std::vector<SwitchedPath>& done, const compress::JobResult& job)
{
    const platform::CompressionResult& result = job.result;
    std::string s = "{\n  \"command\": \"";
    s += decompress ? "decompress" : "compress";
    s += "\",\n  \"paths\": [";
    for (std::size_t i = 0; i < done.size(); ++i) {
        s += i ? ",\n    " : "\n    ";
        s += '{';
        s += JsonNameFields("path", done[i].path) + ", \"size\": " + std::to_string(done[i].size) +
             ", \"on_disk\": " + std::to_string(done[i].onDisk) +
             ", \"ratio\": " + std::to_string(SavingPercent(done[i].size, done[i].onDisk)) +
             ", \"ratio_text\": " + JsonString(SavingText(done[i].size, done[i].onDisk)) + "}";
    }
    s += done.empty() ? "],\n" : "\n  ],\n";
    s += "  \"switched\": " + std::to_string(result.switched) + ",\n";
    s += "  \"passed_over\": " + std::to_string(result.passedOver) + ",\n";
    s += "  \"already_compressed\": " + std::to_string(result.alreadyCompressed) + ",\n";
    s += "  \"folders_not_visited\": " + std::to_string(job.foldersNotVisited) + ",\n";
    s += "  \"cancelled\": " + std::string(job.cancelled ? "true" : "false") + ",\n";
    s += "  \"not_tried\": " + std::to_string(job.notTried) + ",\n";
    s += "  \"notes\": [";
    for (std::size_t i = 0; i < result.notes.size(); ++i) {
        s += i ? ", " : "";
        s += JsonString(result.notes[i]);
    }
    s += "],\n";
    s += "  \"refused\": " + std::to_string(result.Refused()) + ",\n  \"refusals\": [";
    for (std::size_t i = 0; i < result.refusals.size(); ++i) {
        s += i ? ",\n    " : "\n    ";
        s += '{';
        s += JsonNameFields("path", result.refusals[i].path) +
             ", \"reason\": " + JsonString(result.refusals[i].reason) + "}";
    }
    s += result.refusals.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return s;
}

} // namespace densora::report
