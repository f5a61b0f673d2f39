#include "listview/ListViewActions.h"

#include "listview/ListViewEx.h"
#include "voxutils/text/TextUtils.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QLineF>
#include <QLocale>
#include <QMessageBox>
#include <QPageLayout>
#include <QPainter>
#include <QPointF>
#include <QPrintDialog>
#include <QPrinter>

#include <cmath>
#include <vector>

// ---- TListViewAction ------------------------------------------------------

TListViewAction::TListViewAction(QObject* parent) : QAction(parent)
{
    SetHint(QStringLiteral("Copy the list content to the Clipboard"));
    connect(this, &QAction::triggered, this, &TListViewAction::Triggered);
}

TListViewAction::~TListViewAction() = default;

void TListViewAction::SetListView(TListViewEx* list)
{
    if (listView_.data() == list)
        return;
    // QPointer forgets the list the moment it is destroyed.
    listView_ = list;
}

void TListViewAction::SetHint(const QString& hint)
{
    setStatusTip(hint);
    setToolTip(hint);
}

bool TListViewAction::HandlesTarget(QObject* target) const
{
    return qobject_cast<TListViewEx*>(target) != nullptr;
}

void TListViewAction::UpdateTarget(QObject* target)
{
    // A list once given or adopted keeps the command available, also while
    // the list is empty: the window's list is empty at every rescan.
    if (listView_) {
        setEnabled(true);
        return;
    }
    auto* list = qobject_cast<TListViewEx*>(target);
    const bool usable = list != nullptr && list->ItemCount() > 0;
    setEnabled(usable);
    SetListView(usable ? list : nullptr);
}

void TListViewAction::ExecuteTarget(QObject* target)
{
    (void)target;
}

QObject* TListViewAction::OfferedTarget() const
{
    QWidget* focus = QApplication::focusWidget();
    if (focus != nullptr && HandlesTarget(focus))
        return focus;
    QWidget* window = QApplication::activeWindow();
    if (window == nullptr)
        return nullptr;
    const auto children = window->findChildren<QWidget*>();
    for (QWidget* child : children) {
        if (child->isVisible() && HandlesTarget(child))
            return child;
    }
    return nullptr;
}

void TListViewAction::UpdateFromFocus()
{
    if (QObject* target = OfferedTarget())
        UpdateTarget(target);
    else
        setEnabled(listView_ != nullptr);
}

void TListViewAction::Triggered()
{
    QObject* target = OfferedTarget();
    if (target == nullptr)
        target = listView_.data();
    if (target == nullptr || !HandlesTarget(target))
        return;
    // Bring the state up to date first, so that an enabled action always has
    // its list when it runs.
    UpdateTarget(target);
    if (isEnabled())
        ExecuteTarget(target);
}

// ---- TListViewExport / TListViewCopy --------------------------------------

TListViewExport::TListViewExport(QObject* parent) : TListViewAction(parent)
{
    setText(QStringLiteral("&Copy List to Clipboard"));
    SetHint(QStringLiteral("Copy the list Content to the Clipboard"));
}

QString TListViewExport::GetExportText() const
{
    return ListViewToText(ListView(), IncludeHeader, Separator, Quote);
}

TListViewCopy::TListViewCopy(QObject* parent) : TListViewExport(parent)
{
    setText(QStringLiteral("&Copy List to Clipboard"));
    SetHint(QStringLiteral("Copy the list content to the clipboard"));
}

void TListViewCopy::ExecuteTarget(QObject* target)
{
    TListViewExport::ExecuteTarget(target);
    if (ListView() == nullptr)
        return;
    QApplication::clipboard()->setText(GetExportText(), QClipboard::Clipboard);
}

QString ListViewToText(const TListViewEx* list, bool includeHeader, const QString& separator, const QString& quote)
{
    QString text;
    if (list == nullptr)
        return text;
    static const QString lineEnd = QStringLiteral("\r\n");
    if (includeHeader) {
        // Every column, also those of width 0: the text carries what the list
        // holds, not what happens to be visible.
        const int columns = list->ColumnCount();
        for (int c = 0; c < columns; ++c) {
            if (c > 0)
                text += separator;
            text += quote + list->Column(c).Caption + quote;
        }
        text += lineEnd;
    }
    const int rows = list->ItemCount();
    for (int r = 0; r < rows; ++r) {
        const TListItem* item = list->Item(r);
        text += quote + item->Text(0) + quote;
        for (int c = 1; c < item->TextCount(); ++c)
            text += separator + quote + item->Text(c) + quote;
        text += lineEnd;
    }
    return text;
}

// ---- Printing -------------------------------------------------------------

namespace {

enum class TextAlign {
    Left,
    Right,
    Centre
};

// x is the left end, right end or centre after align; y the top of the cell.
void DrawCellText(QPainter& painter, qreal x, qreal y, const QString& text, TextAlign align)
{
    if (text.isEmpty())
        return;
    const QFontMetricsF metrics(painter.font(), painter.device());
    qreal left = x;
    if (align != TextAlign::Left) {
        const qreal width = metrics.horizontalAdvance(text);
        left = align == TextAlign::Right ? x - width : x - width / 2;
    }
    painter.drawText(QPointF(left, y + metrics.ascent()), text);
}

// The list's column layout, read once per printout.
std::vector<TListColumn> ColumnsOf(const TListViewEx& list)
{
    std::vector<TListColumn> columns;
    const int count = list.ColumnCount();
    columns.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    for (int c = 0; c < count; ++c)
        columns.push_back(list.Column(c));
    return columns;
}

// Columns this narrow are taken as hidden: nothing printed, no space taken.
constexpr int HiddenColumnWidth = 5;
constexpr int FirstColumnX = 200;
constexpr int RuleStartX = 160;
constexpr int ColumnGap = 40;
constexpr int PageTop = 100;

int BodyLineStep(int h)
{
    return h + h / 8;
}

// A printer states its printable size in whole millimetres; the part of a
// millimetre that margins leave over is not used, so the last row and the
// footer never come nearer the edge than the layout allows. The small
// allowance keeps a size such as 286.99999 (287 after the margins' arithmetic)
// whole.
int WholeMillimetres(qreal mm)
{
    return static_cast<int>(std::floor(mm + 0.001));
}

// One print job: begun on construction, ended when it goes out of scope, so
// the pages finished so far reach the printer whatever stops the printout.
class TPrintJob final {
public:
    explicit TPrintJob(QPrinter& printer) { started_ = painter_.begin(&printer); }
    ~TPrintJob()
    {
        if (painter_.isActive())
            painter_.end();
    }
    TPrintJob(const TPrintJob&) = delete;
    TPrintJob& operator=(const TPrintJob&) = delete;

    [[nodiscard]] bool Started() const noexcept { return started_; }
    [[nodiscard]] QPainter& Painter() noexcept { return painter_; }
    bool End() { return painter_.end(); }

private:
    QPainter painter_;
    bool started_ = false;
};

QString PrinterName(const QPrinter& printer)
{
    if (printer.outputFormat() == QPrinter::PdfFormat)
        return printer.outputFileName();
    return printer.printerName();
}

// Qt's PDF writer ignores failed writes and ends the job as a success, so a
// full disk would leave a cut-off file behind a printout said to be done. A
// complete PDF file ends with its end-of-file marker; a regular file without
// one is a job that did not finish. (Other devices cannot be read back.)
bool PdfFileComplete(const QPrinter& printer)
{
    if (printer.outputFormat() != QPrinter::PdfFormat || printer.outputFileName().isEmpty())
        return true;
    QFile file(printer.outputFileName());
    if (!QFileInfo(file).isFile())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return false;
    constexpr qint64 tailSize = 64;
    const qint64 size = file.size();
    if (!file.seek(size > tailSize ? size - tailSize : 0))
        return false;
    return file.read(tailSize).contains("%%EOF");
}

void SetError(QString* errorText, const QString& message)
{
    if (errorText != nullptr)
        *errorText = message;
}

// Index of the start of the last count characters, a surrogate pair counting
// as one character.
qsizetype StartOfLastChars(const QString& text, int count)
{
    qsizetype at = text.size();
    for (int i = 0; i < count && at > 0; ++i) {
        --at;
        if (at > 0 && text.at(at).isLowSurrogate() && text.at(at - 1).isHighSurrogate())
            --at;
    }
    return at;
}

qsizetype CharCount(const QString& text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!(text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate()))
            ++count;
    }
    return count;
}

// The locale's long time format (the time to the second) without the time
// zone that Qt's long formats add: a footer's stamp is the local time as the
// user writes it. Zone fields outside quotes go, with brackets they leave
// empty and the blanks around them.
QString LongTimeWithoutZone(const QLocale& locale)
{
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString kept;
    bool quoted = false;
    for (const QChar ch : format) {
        if (ch == QLatin1Char('\''))
            quoted = !quoted;
        else if (!quoted && ch == QLatin1Char('t'))
            continue;
        kept += ch;
    }
    kept.remove(QStringLiteral("()"));
    kept.remove(QStringLiteral("[]"));
    return kept.simplified();
}

} // namespace

QFont PrintFont(const QPainter& painter, int cellHeight, bool bold)
{
    // No style hint: with one, a system without Arial answers with its generic
    // sans font rather than the stand-in it keeps for Arial (a metric-compatible
    // one where installed), and names are cut well before Arial would cut them.
    QFont font(QStringLiteral("Arial"));
    font.setBold(bold);
    const QPaintDevice* device = painter.device();
    // Point sizes resolve against the device's resolution into its unscaled
    // units, which the painter's transform makes tenths of a millimetre.
    const qreal dpi = device != nullptr && device->logicalDpiY() > 0 ? device->logicalDpiY() : 96.0;
    constexpr qreal referenceEm = 1000.0;
    font.setPointSizeF(referenceEm * 72.0 / dpi);
    const QFontMetricsF reference(font, device);
    const qreal cell = reference.ascent() + reference.descent();
    const qreal em = (cellHeight > 0 ? cellHeight : 1) * referenceEm / (cell > 0 ? cell : referenceEm);
    font.setPointSizeF(em * 72.0 / dpi);
    return font;
}

int PrintColumnHeaders(TPrintPage& page, int y)
{
    QPainter& painter = page.Painter;
    painter.setFont(PrintFont(painter, page.H, true));
    int x = FirstColumnX;
    for (const TListColumn& column : ColumnsOf(page.List)) {
        const int w = column.Width;
        if (w <= HiddenColumnWidth)
            continue;
        const int space = 3 * w;
        if (column.Alignment & Qt::AlignRight)
            DrawCellText(painter, x + space, y, FitTextToWidth(column.Caption, &painter, space), TextAlign::Right);
        else
            DrawCellText(painter, x, y, column.Caption, TextAlign::Left);
        x += space + ColumnGap;
    }
    y += BodyLineStep(page.H);
    painter.drawLine(QLineF(RuleStartX, y - 1, x, y - 1));
    painter.setFont(PrintFont(painter, page.H, false));
    return y + 10;
}

void PrintPageFooter(TPrintPage& page, int n)
{
    QPainter& painter = page.Painter;
    const int top = page.V - 200;
    DrawCellText(painter, FirstColumnX, top, QStringLiteral("Page ") + QString::number(n), TextAlign::Left);
    const QDateTime now = QDateTime::currentDateTime();
    const QLocale locale;
    const QString stamp = locale.toString(now.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                          locale.toString(now.time(), LongTimeWithoutZone(locale));
    DrawCellText(painter, page.W - 400, top, stamp, TextAlign::Right);
}

bool PrintListView(const TListViewEx& list, int fontHeight, const QString& title, QPrinter& printer, QString* errorText)
{
    TPrintJob job(printer);
    if (!job.Started()) {
        const QString name = PrinterName(printer);
        SetError(errorText, name.isEmpty()
                                ? QStringLiteral("No printer is available: the print job could not start.")
                                : QStringLiteral("The printer \"%1\" could not start the print job.").arg(name));
        return false;
    }
    QPainter& painter = job.Painter();

    // One unit is a tenth of a millimetre from the top-left of the printable
    // area; without fullPage the painter's origin is already there.
    const QPageLayout layout = printer.pageLayout();
    const int resolution = printer.resolution();
    if (printer.fullPage())
        painter.translate(layout.paintRectPixels(resolution).topLeft());
    const qreal perUnit = resolution / 254.0;
    painter.scale(perUnit, perUnit);
    const QRectF printable = layout.paintRect(QPageLayout::Millimeter);

    const int h = fontHeight;
    TPrintPage page{painter, list, WholeMillimetres(printable.width()) * 10, WholeMillimetres(printable.height()) * 10,
                    h};
    const int titleHeight = h + h / 2;
    const int lineStep = BodyLineStep(h);
    const int lowestRowTop = page.V - 280;

    int n = 1;
    painter.setFont(PrintFont(painter, titleHeight, true));
    DrawCellText(painter, page.W / 2, PageTop, title, TextAlign::Centre);
    int y = PageTop + titleHeight + titleHeight / 8;
    painter.setFont(PrintFont(painter, h, false));
    y = PrintColumnHeaders(page, y);

    const std::vector<TListColumn> columns = ColumnsOf(list);
    const int rows = list.ItemCount();
    for (int r = 0; r < rows; ++r) {
        const TListItem* item = list.Item(r);
        int x = FirstColumnX;
        if (r > 0)
            y += lineStep;
        if (y > lowestRowTop) {
            PrintPageFooter(page, n);
            if (!printer.newPage()) {
                SetError(errorText, QStringLiteral("The printer \"%1\" stopped the print job after page %2.")
                                        .arg(PrinterName(printer))
                                        .arg(n));
                return false; // the job ends with the pages printed so far
            }
            ++n;
            y = PrintColumnHeaders(page, PageTop);
        }
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const int w = columns[c].Width;
            if (w <= HiddenColumnWidth)
                continue;
            const int space = 3 * w;
            if (c == 0) {
                DrawCellText(painter, x, y, FitTextToWidth(item->Text(0), &painter, space), TextAlign::Left);
            } else {
                if (static_cast<std::size_t>(item->TextCount()) <= c)
                    break;
                const QString text =
                    QString::fromStdU16String(TextBeforeChar(item->Text(static_cast<int>(c)).toStdU16String(), u'\0'));
                const QString fitted = FitTextToWidth(text, &painter, space);
                // Sizes and ratios line up at the right edge of their column.
                if (!text.isEmpty() && text.at(0).isDigit())
                    DrawCellText(painter, x + space, y, fitted, TextAlign::Right);
                else
                    DrawCellText(painter, x, y, fitted, TextAlign::Left);
            }
            x += space + ColumnGap;
        }
    }
    PrintPageFooter(page, n);
    if (!job.End() || !PdfFileComplete(printer)) {
        SetError(errorText,
                 QStringLiteral("The printer \"%1\" could not finish the print job.").arg(PrinterName(printer)));
        return false;
    }
    return true;
}

QString FitTextToWidth(const QString& text, const QPainter* canvas, qreal maxWidth)
{
    QFont font = QApplication::font();
    const QPaintDevice* device = nullptr;
    if (canvas != nullptr) {
        font = canvas->font();
        device = canvas->device();
    } else if (const QWidget* window = QApplication::activeWindow()) {
        font = window->font();
    }
    const QFontMetricsF metrics = device != nullptr ? QFontMetricsF(font, device) : QFontMetricsF(font);
    if (metrics.horizontalAdvance(text) <= maxWidth)
        return text;

    static const QString ellipsis = QStringLiteral("...");
    const qsizetype tailStart = StartOfLastChars(text, 4);
    const QString tail = text.mid(tailStart);
    QString head = text.left(tailStart);
    while (CharCount(head) > 2 && metrics.horizontalAdvance(head + ellipsis + tail) > maxWidth)
        head.truncate(StartOfLastChars(head, 1));
    return head + ellipsis + tail;
}

// ---- TListViewPrint -------------------------------------------------------

TListViewPrint::TListViewPrint(QObject* parent) : TListViewAction(parent)
{
    SetListView(nullptr);
    SetHint(QStringLiteral("Print the contents of this list"));
    setText(QStringLiteral("&Print List"));
    OnPrintError = [](const QString& message) {
        QMessageBox::warning(QApplication::activeWindow(), QStringLiteral("Print List"), message);
    };
}

TListViewPrint::~TListViewPrint() = default;

QPrinter& TListViewPrint::Printer()
{
    if (!printer_)
        printer_ = std::make_unique<QPrinter>(QPrinter::HighResolution);
    return *printer_;
}

QPrintDialog* TListViewPrint::Dialog()
{
    // No parent widget: the action alone owns the dialog.
    if (!dialog_) {
        dialog_ = std::make_unique<QPrintDialog>(&Printer());
        // Every row is printed whatever the dialog says, so it offers no page
        // range: a range chosen there would be silently ignored.
        dialog_->setOption(QAbstractPrintDialog::PrintPageRange, false);
    }
    return dialog_.get();
}

void TListViewPrint::ExecuteTarget(QObject* target)
{
    if (OnBeforePrint)
        OnBeforePrint(target);
    if (ShowPrintDialog && Dialog()->exec() != QDialog::Accepted)
        return;
    auto* list = qobject_cast<TListViewEx*>(target);
    QString error;
    if (list == nullptr)
        error = QStringLiteral("Invalid class typecast");
    else if (PrintListView(*list, FontHeight, Header, Printer(), &error))
        return;
    if (OnPrintError)
        OnPrintError(error);
}
