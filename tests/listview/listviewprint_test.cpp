// The printout, checked on real PDF output: pdftotext -bbox gives every word's
// box in points, which the helpers below turn into millimetres from the
// top-left corner of the printable area (the printout's own origin).
//
// Vertical positions: the printout places a text by the top of its character
// cell (baseline minus the font's ascent). pdftotext reports a word's yMin as
// its baseline minus the ascent that the embedded font declares, so for the
// same font the two agree up to rounding of the font metrics (measured:
// under 0.1 mm). The tolerance of 0.3 mm is well under a line step (3.8 mm),
// so a text one line off still fails. Horizontal ends carry the glyphs' side
// bearings (a few hundredths of a millimetre at this size), same tolerance.
#include "listview/ListViewActions.h"
#include "support/ListFixtures.h"
#include "support/TestApplication.h"
#include "listview/ListViewEx.h"

#include <QApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHeaderView>
#include <QImage>
#include <QLocale>
#include <QPageLayout>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using densora::test::AddResultColumns;
using densora::test::AddRow;

[[maybe_unused]] const auto* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new densora::test::TestApplicationEnvironment);

// A4 portrait, printable area 190 x 287 mm: W = 1900, V = 2870.
constexpr double LeftMarginMm = 10.0;
constexpr double TopMarginMm = 5.0;
const QMarginsF A4Margins(LeftMarginMm, TopMarginMm, 10.0, 5.0);
constexpr double Tolerance = 0.3; // mm, see the top of the file
constexpr double PointMm = 25.4 / 72.0;

struct Word {
    double left = 0; // mm from the printable area's left edge
    double top = 0;  // mm from the printable area's top edge
    double right = 0;
    double bottom = 0;
    QString text;
};
using Page = std::vector<Word>;

// A header section is never narrower than the header's minimum section size;
// these tests need the widths as given (a window can allow that the same way).
void AllowNarrowColumns(TListViewEx& list)
{
    list.header()->setMinimumSectionSize(0);
}

void SetUpPdf(QPrinter& printer, const QString& path, QPageSize::PageSizeId paper = QPageSize::A4,
              const QMarginsF& margins = A4Margins)
{
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    printer.setPageLayout(QPageLayout(QPageSize(paper), QPageLayout::Portrait, margins, QPageLayout::Millimeter));
}

QString Unescape(QString text)
{
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    text.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    text.replace(QStringLiteral("&apos;"), QStringLiteral("'"));
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return text;
}

// Word boxes in millimetres from the top-left corner of the printable area
// that the margins leave.
std::vector<Page> ReadWords(const QString& pdf, const QMarginsF& margins = A4Margins)
{
    QProcess process;
    process.start(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), pdf, QStringLiteral("-")});
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        ADD_FAILURE() << "pdftotext (poppler-utils) failed on " << pdf.toStdString() << ": "
                      << process.readAllStandardError().toStdString();
        return {};
    }
    const QString html = QString::fromUtf8(process.readAllStandardOutput());
    static const QRegularExpression pageStart(QStringLiteral("<page "));
    static const QRegularExpression wordTag(QStringLiteral(
        "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">(.*?)</word>"));
    std::vector<Page> pages;
    const QStringList chunks = html.split(pageStart);
    for (qsizetype i = 1; i < chunks.size(); ++i) {
        Page page;
        auto it = wordTag.globalMatch(chunks.at(i));
        while (it.hasNext()) {
            const auto m = it.next();
            page.push_back(Word{m.captured(1).toDouble() * PointMm - margins.left(),
                                m.captured(2).toDouble() * PointMm - margins.top(),
                                m.captured(3).toDouble() * PointMm - margins.left(),
                                m.captured(4).toDouble() * PointMm - margins.top(), Unescape(m.captured(5))});
        }
        pages.push_back(page);
    }
    return pages;
}

const Word* Find(const Page& page, const QString& text)
{
    const auto it = std::find_if(page.begin(), page.end(), [&](const Word& w) { return w.text == text; });
    return it == page.end() ? nullptr : &*it;
}

std::vector<const Word*> WordsStartingWith(const Page& page, const QString& prefix)
{
    std::vector<const Word*> found;
    for (const Word& w : page)
        if (w.text.startsWith(prefix))
            found.push_back(&w);
    return found;
}

class ListPrint : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString PdfPath(const QString& name) const { return dir_.filePath(name); }

    // Prints list into a PDF and reads it back.
    std::vector<Page> Print(const TListViewEx& list, const QString& title = QString(), int fontHeight = 34)
    {
        const QString path = PdfPath(QStringLiteral("out.pdf"));
        QPrinter printer(QPrinter::HighResolution);
        SetUpPdf(printer, path);
        QString error;
        EXPECT_TRUE(PrintListView(list, fontHeight, title, printer, &error)) << error.toStdString();
        return ReadWords(path);
    }

    QTemporaryDir dir_;
};

[[maybe_unused]] std::string Dump(const Page& page)
{
    std::string out;
    for (const Word& w : page)
        out += QStringLiteral("%1 [%2 %3 %4 %5]\n")
                   .arg(w.text)
                   .arg(w.left)
                   .arg(w.top)
                   .arg(w.right)
                   .arg(w.bottom)
                   .toStdString();
    return out;
}

// ---- Layout of a page --------------------------------------------------------

TEST_F(ListPrint, EmptyListPrintsOnePageWithCaptionsAndFooter)
{
    TListViewEx list;
    AddResultColumns(list);
    const auto pages = Print(list);
    ASSERT_EQ(pages.size(), 1u);
    const Page& page = pages[0];

    // Caption line at 157: the title line is taken even without a title.
    const Word* name = Find(page, QStringLiteral("Name"));
    ASSERT_NE(name, nullptr);
    EXPECT_NEAR(name->top, 15.7, Tolerance);
    EXPECT_NEAR(name->left, 20.0, Tolerance);
    for (const char* caption : {"Size", "Compresed", "Ratio"}) {
        const Word* word = Find(page, QString::fromLatin1(caption));
        ASSERT_NE(word, nullptr) << caption;
        EXPECT_NEAR(word->top, 15.7, Tolerance) << caption;
    }
    // Right-aligned captions end at the right edge of their columns:
    // Size at 200 + 510 + 40 = 750, 3 x 70 wide; Ratio at 1250, 3 x 40 wide.
    EXPECT_NEAR(Find(page, QStringLiteral("Size"))->right, 96.0, Tolerance);
    EXPECT_NEAR(Find(page, QStringLiteral("Compresed"))->right, 121.0, Tolerance);
    EXPECT_NEAR(Find(page, QStringLiteral("Ratio"))->right, 137.0, Tolerance);

    // Footer at V - 200 = 2670: "Page 1" at the left, date and time ending at W - 400.
    const Word* pageWord = Find(page, QStringLiteral("Page"));
    ASSERT_NE(pageWord, nullptr);
    EXPECT_NEAR(pageWord->top, 267.0, Tolerance);
    EXPECT_NEAR(pageWord->left, 20.0, Tolerance);
    const Word* number = Find(page, QStringLiteral("1"));
    ASSERT_NE(number, nullptr);
    EXPECT_NEAR(number->top, 267.0, Tolerance);
    double stampRight = 0;
    for (const Word& w : page)
        if (std::abs(w.top - 267.0) < Tolerance)
            stampRight = std::max(stampRight, w.right);
    EXPECT_NEAR(stampRight, 150.0, Tolerance);

    // Nothing else: four captions, "Page", "1" and the time stamp's words.
    for (const Word& w : page)
        EXPECT_TRUE(std::abs(w.top - 15.7) < Tolerance || std::abs(w.top - 267.0) < Tolerance)
            << w.text.toStdString() << " at " << w.top;
}

TEST_F(ListPrint, TitleIsCentredAboveTheCaptionLine)
{
    TListViewEx list;
    AddResultColumns(list);
    const auto pages = Print(list, QStringLiteral("Report"));
    ASSERT_EQ(pages.size(), 1u);
    const Word* title = Find(pages[0], QStringLiteral("Report"));
    ASSERT_NE(title, nullptr);
    EXPECT_NEAR(title->top, 10.0, Tolerance);
    EXPECT_NEAR((title->left + title->right) / 2, 95.0, Tolerance);
    // The title font is half again the body font: cell 51 against 34.
    const Word* name = Find(pages[0], QStringLiteral("Name"));
    ASSERT_NE(name, nullptr);
    EXPECT_NEAR((title->bottom - title->top) / (name->bottom - name->top), 1.5, 0.05);
    EXPECT_NEAR(name->top, 15.7, Tolerance);
}

TEST_F(ListPrint, RowsArePagedSixtyThreeThenSixtyFive)
{
    TListViewEx list;
    AddResultColumns(list);
    constexpr int rows = 63 + 65 + 2;
    for (int i = 1; i <= rows; ++i)
        AddRow(list, QStringLiteral("row%1").arg(i, 3, 10, QLatin1Char('0')),
               {QStringLiteral("%1 KB").arg(i), QStringLiteral("%1 KB").arg(i), QStringLiteral("0 %")});
    const auto pages = Print(list);
    ASSERT_EQ(pages.size(), 3u);

    const int expectedCounts[] = {63, 65, 2};
    const double firstRowTop[] = {20.5, 14.8, 14.8};
    const double captionTop[] = {15.7, 10.0, 10.0};
    int next = 1;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        SCOPED_TRACE(testing::Message() << "page " << p + 1);
        const auto names = WordsStartingWith(pages[p], QStringLiteral("row"));
        ASSERT_EQ(names.size(), static_cast<std::size_t>(expectedCounts[p]));
        // Rows continue in list order, one body line step (3.8 mm) apart.
        for (std::size_t r = 0; r < names.size(); ++r) {
            EXPECT_EQ(names[r]->text, QStringLiteral("row%1").arg(next++, 3, 10, QLatin1Char('0')));
            EXPECT_NEAR(names[r]->top, firstRowTop[p] + 3.8 * static_cast<double>(r), Tolerance);
        }
        const Word* caption = Find(pages[p], QStringLiteral("Name"));
        ASSERT_NE(caption, nullptr);
        EXPECT_NEAR(caption->top, captionTop[p], Tolerance);
        const Word* pageWord = Find(pages[p], QStringLiteral("Page"));
        ASSERT_NE(pageWord, nullptr);
        EXPECT_NEAR(pageWord->top, 267.0, Tolerance);
    }
    // The last rows of the full pages: tops 2561 and 2580.
    EXPECT_NEAR(WordsStartingWith(pages[0], QStringLiteral("row")).back()->top, 256.1, Tolerance);
    EXPECT_NEAR(WordsStartingWith(pages[1], QStringLiteral("row")).back()->top, 258.0, Tolerance);

    // The page number follows "Page " on each page.
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const Word* pageWord = Find(pages[p], QStringLiteral("Page"));
        ASSERT_NE(pageWord, nullptr);
        const auto after = std::find_if(pages[p].begin(), pages[p].end(), [&](const Word& w) {
            return std::abs(w.top - pageWord->top) < Tolerance && w.left > pageWord->right &&
                   w.left < pageWord->right + 3.0;
        });
        ASSERT_NE(after, pages[p].end());
        EXPECT_EQ(after->text, QString::number(p + 1));
    }
}

// The page is measured in whole millimetres, as a printer reports its
// printable size: W and V are multiples of 10 even when the margins leave a
// fraction of a millimetre, and the row count, the footer and the stamp's
// right end follow from those whole values.
struct PageGeometryCase {
    const char* name;
    QPageSize::PageSizeId paper;
    QMarginsF margins; // mm
    int firstPageRows;
    int laterPageRows;
    double footerTop;  // mm, V - 200
    double stampRight; // mm, W - 400
};

void PrintTo(const PageGeometryCase& c, std::ostream* os)
{
    *os << c.name;
}

class PageGeometryTest : public ListPrint, public ::testing::WithParamInterface<PageGeometryCase> {};

TEST_P(PageGeometryTest, RowsFooterAndStampFollowTheWholeMillimetres)
{
    const PageGeometryCase& c = GetParam();
    TListViewEx list;
    AddResultColumns(list);
    const int rows = c.firstPageRows + c.laterPageRows + 1;
    for (int i = 1; i <= rows; ++i)
        AddRow(list, QStringLiteral("row%1").arg(i, 3, 10, QLatin1Char('0')), {QStringLiteral("%1 KB").arg(i)});
    const QString path = PdfPath(QStringLiteral("geometry.pdf"));
    QPrinter printer(QPrinter::HighResolution);
    SetUpPdf(printer, path, c.paper, c.margins);
    QString error;
    ASSERT_TRUE(PrintListView(list, 34, QString(), printer, &error)) << error.toStdString();
    const auto pages = ReadWords(path, c.margins);
    ASSERT_EQ(pages.size(), 3u);

    const std::size_t expectedCounts[] = {static_cast<std::size_t>(c.firstPageRows),
                                          static_cast<std::size_t>(c.laterPageRows), 1u};
    for (std::size_t p = 0; p < pages.size(); ++p) {
        SCOPED_TRACE(testing::Message() << "page " << p + 1);
        EXPECT_EQ(WordsStartingWith(pages[p], QStringLiteral("row")).size(), expectedCounts[p]);
        const Word* pageWord = Find(pages[p], QStringLiteral("Page"));
        ASSERT_NE(pageWord, nullptr);
        EXPECT_NEAR(pageWord->top, c.footerTop, Tolerance);
        double stampRight = 0;
        for (const Word& w : pages[p])
            if (std::abs(w.top - pageWord->top) < Tolerance)
                stampRight = std::max(stampRight, w.right);
        EXPECT_NEAR(stampRight, c.stampRight, Tolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Papers, PageGeometryTest,
    ::testing::Values(
        // 190 x 287 mm exactly.
        PageGeometryCase{"A4_whole_millimetres", QPageSize::A4, QMarginsF(10.0, 5.0, 10.0, 5.0), 63, 65, 267.0, 150.0},
        // Qt's default A4 margins leave 202.94 x 289.94 mm: W = 2020, V = 2890.
        PageGeometryCase{"A4_default_margins", QPageSize::A4, QMarginsF(3.53, 3.53, 3.53, 3.53), 64, 65, 269.0, 162.0},
        // Letter with quarter-inch margins: 203.2 x 266.7 mm, W = 2030, V = 2660.
        PageGeometryCase{"Letter_quarter_inch", QPageSize::Letter, QMarginsF(6.35, 6.35, 6.35, 6.35), 58, 59, 246.0,
                         163.0}),
    [](const auto& param) { return std::string(param.param.name); });

// The footer's stamp: the user's short date, a blank and the long time, that
// is the time to the second as the locale writes it, without the time zone
// that Qt's long time format adds (bare, or in brackets).
class FooterStampTest : public ListPrint, public ::testing::WithParamInterface<const char*> {
protected:
    void TearDown() override { QLocale::setDefault(saved_); }

private:
    QLocale saved_;
};

TEST_P(FooterStampTest, ShortDateAndTimeToTheSecondWithoutZone)
{
    QLocale::setDefault(QLocale(QString::fromLatin1(GetParam())));
    TListViewEx list;
    AddResultColumns(list);
    const QDate before = QDate::currentDate();
    const auto pages = Print(list);
    const QDate after = QDate::currentDate();
    ASSERT_EQ(pages.size(), 1u);
    const Word* pageWord = Find(pages[0], QStringLiteral("Page"));
    ASSERT_NE(pageWord, nullptr);
    QStringList stamp;
    for (const Word& w : pages[0])
        if (std::abs(w.top - pageWord->top) < Tolerance && w.left > pageWord->right + 5.0)
            stamp << w.text;
    const QString text = stamp.join(QLatin1Char(' '));
    const QLocale locale;
    EXPECT_TRUE(text.startsWith(locale.toString(before, QLocale::ShortFormat) + QLatin1Char(' ')) ||
                text.startsWith(locale.toString(after, QLocale::ShortFormat) + QLatin1Char(' ')))
        << text.toStdString();
    static const QRegularExpression toTheSecond(QStringLiteral("\\b\\d{1,2}:\\d{2}:\\d{2}\\b"));
    EXPECT_TRUE(toTheSecond.match(text).hasMatch()) << text.toStdString();
    const QString zone = QDateTime::currentDateTime().timeZoneAbbreviation();
    ASSERT_FALSE(zone.isEmpty());
    EXPECT_FALSE(text.contains(zone)) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("()")) || text.contains(QStringLiteral("[]"))) << text.toStdString();
    EXPECT_FALSE(text.endsWith(QLatin1Char(' '))) << text.toStdString();
}

// Locales whose long time carries the zone at the end, at the start, and in
// brackets.
INSTANTIATE_TEST_SUITE_P(Locales, FooterStampTest, ::testing::Values("C", "en_US", "de_DE", "zh_CN", "es_ES"),
                         [](const auto& param) { return std::string(param.param); });

TEST_F(ListPrint, CellsStartingWithADigitStandRightAligned)
{
    TListViewEx list;
    AddResultColumns(list);
    AddRow(list, QStringLiteral("alpha"), {QStringLiteral("1,234 KB"), QStringLiteral("n/a"), QStringLiteral("25 %")});
    AddRow(list, QStringLiteral("beta"), {QStringLiteral(" 7 KB"), QString(), QStringLiteral("9")});
    AddRow(list, QStringLiteral("gamma"), {QString::fromUtf16(u"12 KB\0ignored", 13)});
    const auto pages = Print(list);
    ASSERT_EQ(pages.size(), 1u);
    const Page& page = pages[0];

    const Word* alpha = Find(page, QStringLiteral("alpha"));
    ASSERT_NE(alpha, nullptr);
    EXPECT_NEAR(alpha->top, 20.5, Tolerance);
    EXPECT_NEAR(alpha->left, 20.0, Tolerance);

    auto onRow = [&](double top, const QString& text) -> const Word* {
        for (const Word& w : page)
            if (w.text == text && std::abs(w.top - top) < Tolerance)
                return &w;
        return nullptr;
    };
    // Row 1: "1,234 KB" ends at 96 mm; "n/a" starts at the Compresed column's left (100 mm).
    const Word* kb = onRow(20.5, QStringLiteral("KB"));
    ASSERT_NE(kb, nullptr);
    EXPECT_NEAR(kb->right, 96.0, Tolerance);
    const Word* na = onRow(20.5, QStringLiteral("n/a"));
    ASSERT_NE(na, nullptr);
    EXPECT_NEAR(na->left, 100.0, Tolerance);
    const Word* percent = onRow(20.5, QStringLiteral("%"));
    ASSERT_NE(percent, nullptr);
    EXPECT_NEAR(percent->right, 137.0, Tolerance);

    // Row 2: a leading blank is no digit, so left-aligned at 75 mm; "9" right-aligned.
    const Word* seven = onRow(24.3, QStringLiteral("7"));
    ASSERT_NE(seven, nullptr);
    EXPECT_GT(seven->left, 75.0);
    EXPECT_LT(seven->left, 77.0);
    const Word* nine = onRow(24.3, QStringLiteral("9"));
    ASSERT_NE(nine, nullptr);
    EXPECT_NEAR(nine->right, 137.0, Tolerance);

    // Row 3: the sub-item is cut at its NUL; the missing columns stay blank.
    const Word* gammaKb = onRow(28.1, QStringLiteral("KB"));
    ASSERT_NE(gammaKb, nullptr);
    EXPECT_NEAR(gammaKb->right, 96.0, Tolerance);
    EXPECT_EQ(onRow(28.1, QStringLiteral("ignored")), nullptr);
    int wordsOnRow3 = 0;
    for (const Word& w : page)
        wordsOnRow3 += std::abs(w.top - 28.1) < Tolerance ? 1 : 0;
    EXPECT_EQ(wordsOnRow3, 3); // gamma, 12, KB
}

TEST_F(ListPrint, LongNameKeepsItsExtensionBehindTheEllipsis)
{
    TListViewEx list;
    AddResultColumns(list);
    const QString longName = QStringLiteral("a_remarkably_long_name_of_the_quarterly_report_draught.docx");
    AddRow(list, longName, {QStringLiteral("1 KB")});
    const auto pages = Print(list);
    ASSERT_EQ(pages.size(), 1u);
    const auto words = WordsStartingWith(pages[0], QStringLiteral("a_remarkably"));
    ASSERT_EQ(words.size(), 1u) << Dump(pages[0]);
    const QString printed = words[0]->text;
    EXPECT_TRUE(printed.endsWith(QStringLiteral("...docx"))) << printed.toStdString();
    EXPECT_LT(printed.size(), longName.size());
    EXPECT_TRUE(longName.startsWith(printed.left(printed.size() - 7)));
    // Fitted into 3 x 170 = 510 units from x = 200: ends before 71 mm.
    EXPECT_LE(words[0]->right, 71.0 + Tolerance);
}

// The PostScript names of the fonts embedded in a PDF, without subset tags.
QStringList PdfFontNames(const QString& pdf)
{
    QProcess process;
    process.start(QStringLiteral("pdffonts"), {pdf});
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        ADD_FAILURE() << "pdffonts (poppler-utils) failed on " << pdf.toStdString();
        return {};
    }
    QStringList names;
    const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (qsizetype i = 2; i < lines.size(); ++i) { // after the heading and its underline
        QString name = lines.at(i).section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
        static const QRegularExpression subsetTag(QStringLiteral("^[A-Z]{6}\\+"));
        name.remove(subsetTag);
        if (!name.isEmpty())
            names << name;
    }
    return names;
}

// The font that fontconfig gives for a request: what the desktop puts in
// place of a font it does not have.
QString FontconfigMatch(const QString& pattern)
{
    QProcess process;
    process.start(QStringLiteral("fc-match"), {QStringLiteral("-f"), QStringLiteral("%{postscriptname}"), pattern});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Arial, or where it is missing the font the system keeps in its place
// (metric-compatible ones such as Liberation Sans when installed), so that
// names are cut about where Arial would cut them; not some wider sans font.
TEST_F(ListPrint, PrintsInArialOrTheSystemsStandIn)
{
    const QString regular = FontconfigMatch(QStringLiteral("Arial"));
    const QString bold = FontconfigMatch(QStringLiteral("Arial:bold"));
    if (regular.isEmpty() || bold.isEmpty())
        GTEST_SKIP() << "fc-match (fontconfig) is not available";
    TListViewEx list;
    AddResultColumns(list);
    AddRow(list, QStringLiteral("alpha"), {QStringLiteral("1 KB")});
    const QString path = PdfPath(QStringLiteral("fonts.pdf"));
    QPrinter printer(QPrinter::HighResolution);
    SetUpPdf(printer, path);
    ASSERT_TRUE(PrintListView(list, 34, QStringLiteral("Title"), printer));
    const QStringList fonts = PdfFontNames(path);
    EXPECT_TRUE(fonts.contains(regular)) << "expected " << regular.toStdString() << " among "
                                         << fonts.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(fonts.contains(bold)) << "expected " << bold.toStdString() << " among "
                                      << fonts.join(QLatin1Char(' ')).toStdString();
}

TEST_F(ListPrint, LeftCaptionsPrintWholeRightCaptionsAreShortened)
{
    TListViewEx list;
    AllowNarrowColumns(list);
    list.AddColumn(QStringLiteral("Name of the entry, in full"), 20);
    list.AddColumn(QStringLiteral("Compressed_size_in_kilobytes"), 30, Qt::AlignRight);
    const auto pages = Print(list);
    ASSERT_EQ(pages.size(), 1u);
    for (const char* word : {"Name", "of", "the", "entry,", "in", "full"})
        EXPECT_NE(Find(pages[0], QString::fromLatin1(word)), nullptr) << word;
    // The second column starts at 200 + 60 + 40 = 300 and is 90 wide.
    const auto shortened = WordsStartingWith(pages[0], QStringLiteral("Co"));
    ASSERT_EQ(shortened.size(), 1u) << Dump(pages[0]);
    EXPECT_TRUE(shortened[0]->text.endsWith(QStringLiteral("...ytes"))) << shortened[0]->text.toStdString();
    EXPECT_NEAR(shortened[0]->right, 39.0, Tolerance);
}

TEST_F(ListPrint, NarrowColumnsTakeNoSpace)
{
    TListViewEx list;
    AllowNarrowColumns(list);
    list.AddColumn(QStringLiteral("Name"), 50);
    list.AddColumn(QStringLiteral("Hidden"), 5);
    list.AddColumn(QStringLiteral("Type"), 40);
    AddRow(list, QStringLiteral("row"), {QStringLiteral("secret"), QStringLiteral("text")});
    ASSERT_EQ(list.Column(1).Width, 5);
    const auto pages = Print(list);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(Find(pages[0], QStringLiteral("Hidden")), nullptr);
    EXPECT_EQ(Find(pages[0], QStringLiteral("secret")), nullptr);
    // Type follows Name directly: 200 + 150 + 40 = 390, caption above its cell.
    const Word* caption = Find(pages[0], QStringLiteral("Type"));
    const Word* cell = Find(pages[0], QStringLiteral("text"));
    ASSERT_NE(caption, nullptr) << Dump(pages[0]);
    ASSERT_NE(cell, nullptr);
    EXPECT_NEAR(caption->left, 39.0, Tolerance);
    EXPECT_NEAR(cell->left, 39.0, Tolerance);
}

// The rule under the caption line: 0.1 mm high at 19.4 mm, from 16 mm to the
// end of the last column (141 mm), seen in a 300 dpi rendering.
TEST_F(ListPrint, RuleRunsUnderTheCaptions)
{
    TListViewEx list;
    AddResultColumns(list);
    const QString pdf = PdfPath(QStringLiteral("rule.pdf"));
    {
        QPrinter printer(QPrinter::HighResolution);
        SetUpPdf(printer, pdf);
        ASSERT_TRUE(PrintListView(list, 34, QString(), printer));
    }
    QProcess render;
    render.start(QStringLiteral("pdftoppm"), {QStringLiteral("-gray"), QStringLiteral("-r"), QStringLiteral("300"),
                                              QStringLiteral("-singlefile"), pdf, PdfPath(QStringLiteral("rule"))});
    ASSERT_TRUE(render.waitForFinished(60000));
    ASSERT_EQ(render.exitCode(), 0) << render.readAllStandardError().toStdString();
    const QImage image(PdfPath(QStringLiteral("rule.pgm")));
    ASSERT_FALSE(image.isNull());

    auto px = [](double mm) { return static_cast<int>(mm * 300.0 / 25.4); };
    auto dark = [&](double xMm, int row) { return qGray(image.pixel(px(LeftMarginMm + xMm), row)) < 160; };
    // The darkest row around 19.4 mm.
    int ruleRow = -1;
    for (int row = px(TopMarginMm + 18.9); row <= px(TopMarginMm + 19.9); ++row)
        if (dark(80.0, row))
            ruleRow = row;
    ASSERT_NE(ruleRow, -1) << "no rule near 19.4 mm";
    for (double x = 16.5; x < 140.5; x += 2.0)
        EXPECT_TRUE(dark(x, ruleRow)) << "gap in the rule at " << x << " mm";
    EXPECT_FALSE(dark(15.5, ruleRow));
    EXPECT_FALSE(dark(141.5, ruleRow));
}

// ---- Failures and the action ---------------------------------------------------

TEST_F(ListPrint, PrinterThatCannotStartReportsAndPrintsNothing)
{
    TListViewEx list;
    AddResultColumns(list);
    AddRow(list, QStringLiteral("a"));
    QPrinter printer;
    const QString path = PdfPath(QStringLiteral("missing/folder/out.pdf"));
    SetUpPdf(printer, path);
    QString error;
    EXPECT_FALSE(PrintListView(list, 34, QString(), printer, &error));
    EXPECT_TRUE(error.contains(path)) << error.toStdString();
    EXPECT_FALSE(QFile::exists(path));
}

// While alive, writes that would make a regular file larger than bytes fail
// (with EFBIG instead of the signal), as on a full disk.
class ScopedFileSizeLimit final {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes)
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &savedAction_);
        ::getrlimit(RLIMIT_FSIZE, &savedLimit_);
        struct rlimit limit = savedLimit_;
        limit.rlim_cur = bytes;
        active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~ScopedFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &savedLimit_);
        ::sigaction(SIGXFSZ, &savedAction_, nullptr);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
    [[nodiscard]] bool Active() const { return active_; }

private:
    struct sigaction savedAction_ {};
    struct rlimit savedLimit_ {};
    bool active_ = false;
};

TEST_F(ListPrint, PdfFileCutShortIsAFailureNotASuccess)
{
    TListViewEx list;
    AddResultColumns(list);
    AddRow(list, QStringLiteral("alpha"), {QStringLiteral("1 KB")});
    // Once without a limit: fonts and caches are settled, and the whole file
    // is far larger than the limit below.
    const auto whole = Print(list);
    ASSERT_EQ(whole.size(), 1u);
    ASSERT_GT(QFileInfo(PdfPath(QStringLiteral("out.pdf"))).size(), 4096);

    const QString path = PdfPath(QStringLiteral("cut.pdf"));
    QPrinter printer(QPrinter::HighResolution);
    SetUpPdf(printer, path);
    QString error;
    bool printed = true;
    {
        ScopedFileSizeLimit limit(2048);
        ASSERT_TRUE(limit.Active());
        printed = PrintListView(list, 34, QString(), printer, &error);
    }
    EXPECT_FALSE(printed);
    EXPECT_TRUE(error.contains(path)) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("could not finish"))) << error.toStdString();
}

TEST_F(ListPrint, ActionRaisesEventThenPrintsTheTarget)
{
    TListViewEx target;
    AddResultColumns(target);
    AddRow(target, QStringLiteral("printed"));
    TListViewEx other;
    AddResultColumns(other);
    AddRow(other, QStringLiteral("ignored"));

    TListViewPrint action;
    action.SetListView(&other); // not read: the target is printed
    action.Header = QStringLiteral("Heading");
    const QString path = PdfPath(QStringLiteral("action.pdf"));
    SetUpPdf(action.Printer(), path);
    QObject* sender = nullptr;
    action.OnBeforePrint = [&](QObject* s) { sender = s; };
    QString reported;
    action.OnPrintError = [&](const QString& message) { reported = message; };

    action.ExecuteTarget(&target);
    EXPECT_EQ(sender, &target);
    EXPECT_TRUE(reported.isEmpty()) << reported.toStdString();
    const auto pages = ReadWords(path);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NE(Find(pages[0], QStringLiteral("Heading")), nullptr);
    EXPECT_NE(Find(pages[0], QStringLiteral("printed")), nullptr);
    EXPECT_EQ(Find(pages[0], QStringLiteral("ignored")), nullptr);
}

TEST_F(ListPrint, ActionReportsFailuresInsteadOfPrinting)
{
    TListViewPrint action;
    int events = 0;
    action.OnBeforePrint = [&](QObject*) { ++events; };
    QStringList reported;
    action.OnPrintError = [&](const QString& message) { reported << message; };

    // A target that is no list: the event first, then the error.
    QObject notAList;
    SetUpPdf(action.Printer(), PdfPath(QStringLiteral("never.pdf")));
    action.ExecuteTarget(&notAList);
    EXPECT_EQ(events, 1);
    ASSERT_EQ(reported.size(), 1);
    EXPECT_EQ(reported[0], QStringLiteral("Invalid class typecast"));
    EXPECT_FALSE(QFile::exists(PdfPath(QStringLiteral("never.pdf"))));

    // A printer that cannot start the job.
    TListViewEx list;
    AddResultColumns(list);
    SetUpPdf(action.Printer(), PdfPath(QStringLiteral("missing/out.pdf")));
    action.ExecuteTarget(&list);
    EXPECT_EQ(events, 2);
    ASSERT_EQ(reported.size(), 2);
    EXPECT_TRUE(reported[1].contains(QStringLiteral("could not start"))) << reported[1].toStdString();

    // No printer at all: a PDF printer without a file, as Qt sets up when the
    // system has no printer.
    SetUpPdf(action.Printer(), QString());
    action.ExecuteTarget(&list);
    ASSERT_EQ(reported.size(), 3);
    EXPECT_EQ(reported[2], QStringLiteral("No printer is available: the print job could not start."));
}

TEST_F(ListPrint, CancelledDialogPrintsNothingAfterTheEvent)
{
    TListViewEx list;
    AddResultColumns(list);
    AddRow(list, QStringLiteral("a"));
    TListViewPrint action;
    action.ShowPrintDialog = true;
    const QString path = PdfPath(QStringLiteral("cancelled.pdf"));
    SetUpPdf(action.Printer(), path);
    int events = 0;
    action.OnBeforePrint = [&](QObject*) {
        ++events;
        // The user cancels the dialog as soon as it is up.
        QTimer::singleShot(0, action.Dialog(), &QDialog::reject);
    };
    QStringList reported;
    action.OnPrintError = [&](const QString& message) { reported << message; };

    action.ExecuteTarget(&list);
    EXPECT_EQ(events, 1);
    EXPECT_TRUE(reported.isEmpty());
    EXPECT_FALSE(QFile::exists(path));
}

TEST(ListViewPrintAction, Defaults)
{
    TListViewPrint action;
    EXPECT_EQ(action.Header, QString());
    EXPECT_EQ(action.FontHeight, 34);
    EXPECT_FALSE(action.ShowPrintDialog);
    EXPECT_EQ(action.ListView(), nullptr);
    EXPECT_FALSE(action.OnBeforePrint);
    ASSERT_NE(action.Dialog(), nullptr);
    EXPECT_EQ(action.Dialog(), action.Dialog()); // one dialog, owned by the action
    EXPECT_EQ(action.Dialog()->printer(), &action.Printer());
    // Every row is always printed, so the dialog offers no page range to choose.
    EXPECT_FALSE(action.Dialog()->testOption(QAbstractPrintDialog::PrintPageRange));
    EXPECT_FALSE(action.Dialog()->testOption(QAbstractPrintDialog::PrintSelection));
    EXPECT_FALSE(action.Dialog()->testOption(QAbstractPrintDialog::PrintCurrentPage));
}

// ---- FitTextToWidth -----------------------------------------------------------

struct FitCase {
    QString text;
    double maxChars; // width limit in character advances of a fixed-pitch font
    QString expected;
};

class FitTextToWidthTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitTextToWidthTest, Table)
{
    QImage image(10, 10, QImage::Format_RGB32);
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(20);
    painter.setFont(font);
    ASSERT_TRUE(QFontInfo(painter.font()).fixedPitch()) << "needs a fixed-pitch font (fonts-dejavu-core)";
    const double advance = QFontMetricsF(painter.font(), painter.device()).horizontalAdvance(QLatin1Char('x'));
    const FitCase& c = GetParam();
    EXPECT_EQ(FitTextToWidth(c.text, &painter, c.maxChars * advance), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    FixedPitch, FitTextToWidthTest,
    ::testing::Values(FitCase{QStringLiteral("short"), 10.5, QStringLiteral("short")},
                      FitCase{QStringLiteral("abcdefghij.txt"), 14.5, QStringLiteral("abcdefghij.txt")}, // fits exactly
                      FitCase{QStringLiteral("abcdefghij.txt"), 13.5, QStringLiteral("abcdef....txt")},
                      FitCase{QStringLiteral("abcdefghij.txt"), 10.5, QStringLiteral("abc....txt")},
                      FitCase{QStringLiteral("abcdefghij.txt"), 3.0, QStringLiteral("ab....txt")}, // head stops at two
                      FitCase{QStringLiteral("abcde"), 2.5, QStringLiteral("a...bcde")}, // head of one is kept
                      FitCase{QStringLiteral("abcd"), 2.5, QStringLiteral("...abcd")},   // no head at all
                      FitCase{QString(), 0.0, QString()},
                      // Surrogate pairs count as one character and are never split.
                      FitCase{QStringLiteral("abcdef") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("xyz"), 0.5,
                              QStringLiteral("ab...") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("xyz")},
                      FitCase{QStringLiteral("ab") + QString::fromUcs4(U"\U0001F600\U0001F600") +
                                  QStringLiteral("wxyz"),
                              0.5, QStringLiteral("ab...wxyz")}));

TEST(FitTextToWidth, WithoutCanvasUsesTheApplicationFont)
{
    EXPECT_EQ(FitTextToWidth(QStringLiteral("abc"), nullptr, 1e6), QStringLiteral("abc"));
    EXPECT_EQ(FitTextToWidth(QStringLiteral("abcdefgh"), nullptr, 0.0), QStringLiteral("ab...efgh"));
}

} // namespace
