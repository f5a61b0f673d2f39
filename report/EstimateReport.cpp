#include "report/EstimateReport.h"

#include "report/RowBuilder.h"
#include "report/TextEscape.h"
#include "voxutils/text/SizeText.h"

#include <algorithm>
#include <string>
#include <vector>

namespace densora::report {

namespace {

using estimate::EstimateResult;
using estimate::EstimateRow;

struct RowTexts {
    std::string name, size, onDisk, estimated, saving, bound;
};

RowTexts TextsOf(const EstimateRow& r, const OutputStyle& style)
{
    RowTexts t;
    t.name = EscapeField(r.name);
    auto now = SizePairText(r.size, r.onDisk, style);
    t.size = now.first;
    t.onDisk = now.second;
    t.estimated = SizePairText(r.size, r.estimated, style).second;
    t.saving = SavingText(r.size, r.estimated);
    t.bound = r.errorBound > 0 ? "± " + SizePairText(r.size, r.errorBound, style).second : std::string();
    return t;
}

std::string HowText(const EstimateResult& r, const OutputStyle& style)
{
    const bool sampled = std::any_of(r.rows.begin(), r.rows.end(), [](const EstimateRow& row) { return row.sampled; });
    std::string how = sampled ? "large rows sampled" : "every unit read";
    how += ", " + SizeText(static_cast<std::int64_t>(r.totalBytesRead), style) + " read of " +
           SizeText(static_cast<std::int64_t>(r.totalDataBytes), style);
    return how;
}

std::string FormatText(const EstimateResult& r, const OutputStyle& style)
{
    std::vector<RowTexts> rows;
    std::size_t w[6] = {DisplayWidth("Name"), 4, 9, 9, 6, 0};
    for (const EstimateRow& row : r.rows) {
        rows.push_back(TextsOf(row, style));
        const RowTexts& t = rows.back();
        w[0] = std::max(w[0], DisplayWidth(t.name));
        w[1] = std::max(w[1], t.size.size());
        w[2] = std::max(w[2], t.onDisk.size());
        w[3] = std::max(w[3], t.estimated.size());
        w[4] = std::max(w[4], t.saving.size());
        w[5] = std::max(w[5], DisplayWidth(t.bound));
    }
    std::string out = "Path: " + EscapeField(r.folder) + "\n";
    out += "Estimate: " + AlgorithmText(r) + " on " + r.fileSystem + " (" + HowText(r, style) + ")\n";
    out += Pad("Name", w[0], false) + "  " + Pad("Size", w[1], true) + "  " + Pad("Compresed", w[2], true) + "  " +
           Pad("Estimated", w[3], true) + "  " + Pad("Saving", w[4], true) + "\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RowTexts& t = rows[i];
        std::string line = Pad(t.name, w[0], false) + "  " + Pad(t.size, w[1], true) + "  " +
                           Pad(t.onDisk, w[2], true) + "  " + Pad(t.estimated, w[3], true) + "  " +
                           Pad(t.saving, w[4], true);
        if (!t.bound.empty())
            line += "  " + t.bound;
        if (r.rows[i].skipped > 0)
            line += "  (" + std::to_string(r.rows[i].skipped) + " unreadable)";
        out += line + "\n";
    }
    out += "Size: " + SizeText(r.totalSize, style) + "    Compressed: " + SizeText(r.totalOnDisk, style) +
           "    Estimated: " + SizeText(r.totalEstimated, style);
    if (r.totalErrorBound > 0)
        out += " ± " + SizeText(r.totalErrorBound, style);
    out += "    Saving: " + SavingText(r.totalSize, r.totalEstimated) + "\n";
    if (r.totalSkipped > 0)
        out += "Unreadable: " + std::to_string(r.totalSkipped) +
               " entries could not be read; they are counted at today's size on disk\n";
    out += report::FileSystemLine(r.fileSystem, r.supported) + "\n";
    return out;
}

// As the report's TSV: machine columns first (bytes, the saving in whole
// percent, flags), then the texts, one line per child and a total line.
std::string FormatTsv(const EstimateResult& r, const OutputStyle& style)
{
    std::string out = "kind\tname\tsize\ton_disk\testimated\terror_bound\tratio\tsampled\tunreadable\tsize_text\t"
                      "on_disk_text\testimated_text\tratio_text\n";
    const auto line = [&out](const char* kind, const std::string& name, std::int64_t size, std::int64_t onDisk,
                             std::int64_t estimated, std::int64_t bound, bool sampled, std::uint64_t unreadable,
                             const std::string& sizeText, const std::string& onDiskText,
                             const std::string& estimatedText) {
        out += kind;
        out += '\t';
        out += name;
        for (const std::int64_t v : {size, onDisk, estimated, bound, SavingPercent(size, estimated)}) {
            out += '\t';
            out += std::to_string(v);
        }
        out += sampled ? "\t1\t" : "\t0\t";
        out += std::to_string(unreadable) + "\t" + sizeText + "\t" + onDiskText + "\t" + estimatedText + "\t" +
               SavingText(size, estimated) + "\n";
    };
    for (const EstimateRow& row : r.rows) {
        const RowTexts t = TextsOf(row, style);
        line(row.isFolder ? "folder" : "file", t.name, row.size, row.onDisk, row.estimated, row.errorBound, row.sampled,
             row.skipped, t.size, t.onDisk, t.estimated);
    }
    const bool sampled = std::any_of(r.rows.begin(), r.rows.end(), [](const EstimateRow& row) { return row.sampled; });
    line("total", "", r.totalSize, r.totalOnDisk, r.totalEstimated, r.totalErrorBound, sampled, r.totalSkipped,
         SizeText(r.totalSize, style), SizeText(r.totalOnDisk, style), SizeText(r.totalEstimated, style));
    return out;
}

std::string FormatJson(const EstimateResult& r, const OutputStyle& style)
{
    const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    const auto n = [](auto v) { return std::to_string(v); };
    std::string out = "{\n";
    out += "  " + JsonNameFields("folder", r.folder, ",\n  ") + ",\n";
    out += "  \"file_system\": " + JsonString(r.fileSystem) + ",\n";
    out += "  \"algorithm\": " + JsonString(estimate::AlgorithmName(r.algorithm)) + ",\n";
    out += "  \"level\": " + n(r.level) + ",\n";
    out += "  \"full\": " + b(r.full) + ",\n";
    out += "  \"total_size\": " + n(r.totalSize) + ",\n";
    out += "  \"total_on_disk\": " + n(r.totalOnDisk) + ",\n";
    out += "  \"total_estimated\": " + n(r.totalEstimated) + ",\n";
    out += "  \"total_error_bound\": " + n(r.totalErrorBound) + ",\n";
    out += "  \"total_size_text\": " + JsonString(SizeText(r.totalSize, style)) + ",\n";
    out += "  \"total_on_disk_text\": " + JsonString(SizeText(r.totalOnDisk, style)) + ",\n";
    out += "  \"total_estimated_text\": " + JsonString(SizeText(r.totalEstimated, style)) + ",\n";
    out += "  \"ratio\": " + n(SavingPercent(r.totalSize, r.totalEstimated)) + ",\n";
    out += "  \"saving_text\": " + JsonString(SavingText(r.totalSize, r.totalEstimated)) + ",\n";
    out += "  \"data_bytes\": " + n(r.totalDataBytes) + ",\n";
    out += "  \"bytes_read\": " + n(r.totalBytesRead) + ",\n";
    out += "  \"unreadable\": " + n(r.totalSkipped) + ",\n";
    out += "  \"rows\": [";
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const EstimateRow& row = r.rows[i];
        out += i == 0 ? "\n" : ",\n";
        const RowTexts t = TextsOf(row, style);
        out += "    {" + JsonNameFields("name", row.name) + ", \"is_folder\": " + b(row.isFolder) +
               ", \"size\": " + n(row.size) + ", \"on_disk\": " + n(row.onDisk) +
               ", \"estimated\": " + n(row.estimated) + ", \"error_bound\": " + n(row.errorBound) +
               ", \"size_text\": " + JsonString(t.size) + ", \"on_disk_text\": " + JsonString(t.onDisk) +
               ", \"estimated_text\": " + JsonString(t.estimated) +
               ", \"ratio\": " + n(SavingPercent(row.size, row.estimated)) +
               ", \"saving_text\": " + JsonString(SavingText(row.size, row.estimated)) +
               ", \"sampled\": " + b(row.sampled) + ", \"data_bytes\": " + n(row.dataBytes) +
               ", \"bytes_read\": " + n(row.bytesRead) + ", \"files\": " + n(row.files) +
               ", \"unreadable\": " + n(row.skipped) + "}";
    }
    out += r.rows.empty() ? "]\n" : "\n  ]\n";
    out += "}\n";
    return out;
}

} // namespace

std::string AlgorithmText(const EstimateResult& r)
{
    if (r.model == estimate::FsModel::Ntfs)
        return "LZNT1";
    std::string text = estimate::AlgorithmName(r.algorithm);
    if (r.algorithm != estimate::Algorithm::Lzo)
        text += " level " + std::to_string(r.level);
    return text;
}

std::string FormatEstimate(const EstimateResult& result, ReportFormat format)
{
    return FormatEstimate(result, format, OutputStyle{});
}

std::string FormatEstimate(const EstimateResult& result, ReportFormat format, const OutputStyle& style)
{
    switch (format) {
    case ReportFormat::Tsv:
        return FormatTsv(result, style);
    case ReportFormat::Json:
        return FormatJson(result, style);
    case ReportFormat::Text:
        break;
    }
    return FormatText(result, style);
}

} // namespace densora::report
