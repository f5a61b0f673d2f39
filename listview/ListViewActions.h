#pragma once
// Menu commands bound to a TListViewEx: copy its contents to the clipboard as
// tab-separated text, and print it as a plain table.
//
// Qt's QAction knows nothing of targets, so these actions carry a small
// framework of their own: HandlesTarget / UpdateTarget / ExecuteTarget. The
// window drives it: UpdateFromFocus() (from a timer or a menu's aboutToShow)
// offers the focused widget, else the first visible list of the active
// window; triggering the action executes it on that same target, or on
// ListView when no target is on offer.
#include <QAction>
#include <QFont>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QPainter;
class QPrintDialog;
class QPrinter;
class TListViewEx;

class TListViewAction : public QAction {
    Q_OBJECT
public:
    explicit TListViewAction(QObject* parent = nullptr);
    ~TListViewAction() override;

    // The list the action works on. Cleared by itself when the list is destroyed.
    [[nodiscard]] TListViewEx* ListView() const { return listView_.data(); }
    void SetListView(TListViewEx* list);

    // The status bar / tooltip text (both set from one hint).
    [[nodiscard]] QString Hint() const { return statusTip(); }
    void SetHint(const QString& hint);

    // True exactly for a TListViewEx (or a class derived from it).
    [[nodiscard]] virtual bool HandlesTarget(QObject* target) const;
    // An action with a list stays enabled; one without is enabled, and adopts
    // the target, exactly when the target is a list with rows.
    virtual void UpdateTarget(QObject* target);
    virtual void ExecuteTarget(QObject* target);

    // The target the window offers: the focused widget if this action handles
    // it, else the first visible widget of the active window that it handles.
    [[nodiscard]] QObject* OfferedTarget() const;

public Q_SLOTS:
    // One idle update: UpdateTarget on the offered target; with nothing on
    // offer the action is enabled exactly while it has a list.
    void UpdateFromFocus();

private:
    void Triggered();

    QPointer<TListViewEx> listView_;
};

class TListViewExport : public TListViewAction {
    Q_OBJECT
public:
    explicit TListViewExport(QObject* parent = nullptr);

    bool IncludeHeader = true;
    QString Separator = QStringLiteral("\t");
    QString Quote;

    // ListViewToText of ListView with the settings above (empty without a list).
    [[nodiscard]] QString GetExportText() const;
};

class TListViewCopy : public TListViewExport {
    Q_OBJECT
public:
    explicit TListViewCopy(QObject* parent = nullptr);

    // Replaces the clipboard's content with the text of ListView (not of the
    // target) as plain text. Without a list the clipboard is left alone.
    void ExecuteTarget(QObject* target) override;
};

class TListViewPrint : public TListViewAction {
    Q_OBJECT
public:
    explicit TListViewPrint(QObject* parent = nullptr);
    ~TListViewPrint() override;

    QString Header;      // title on the first page; empty prints none
    int FontHeight = 34; // body character cell height, 0.1 mm
    bool ShowPrintDialog = false;
    // Raised with the target as sender at the start of every execution.
    std::function<void(QObject* sender)> OnBeforePrint;
    // How a failed printout reaches the user; by default a warning box.
    std::function<void(const QString& message)> OnPrintError;

    // The printer that the job goes to and that the dialog edits; owned here.
    [[nodiscard]] QPrinter& Printer();
    // The print dialog, owned by the action, made on first use.
    [[nodiscard]] QPrintDialog* Dialog();

    // The event, then the dialog when ShowPrintDialog (cancel prints nothing),
    // then PrintListView of the target on Printer(). ListView is not read.
    void ExecuteTarget(QObject* target) override;

private:
    std::unique_ptr<QPrinter> printer_;
    std::unique_ptr<QPrintDialog> dialog_;
};

// The list as text: an optional line of all column captions, then one line per
// row in display order with its caption and every sub-item it has. Fields are
// joined by separator and wrapped in quote; every line ends with CR LF;
// nothing is escaped. A null list gives the empty text.
[[nodiscard]] QString ListViewToText(const TListViewEx* list, bool includeHeader, const QString& separator,
                                     const QString& quote);

// ---- Printing -------------------------------------------------------------
// Page units are tenths of a millimetre from the top-left corner of the
// printable area, y growing down the page. A text's y is the top of its
// character cell.
//
// Columns of 5 pixels or less print nothing and take no space, in the caption
// line and its rule as in the rows, so every caption stands above its cells.

// One printout in progress: the painter set up in page units, the page size
// and the body font's cell height.
struct TPrintPage {
    QPainter& Painter;
    const TListViewEx& List;
    int W = 0;  // printable width, in whole millimetres (times 10)
    int V = 0;  // printable height, in whole millimetres (times 10)
    int H = 34; // body cell height
};

// A font of the given family whose character cell (ascent + descent) is
// cellHeight page units on the painter's device.
[[nodiscard]] QFont PrintFont(const QPainter& painter, int cellHeight, bool bold);

// Prints the list on printer: title, caption line with its rule, the rows
// paged with a footer on every page. The job is ended also when the printout
// stops early. False, with a message in errorText, when the printer cannot
// start the job or refuses a new page.
bool PrintListView(const TListViewEx& list, int fontHeight, const QString& title, QPrinter& printer,
                   QString* errorText = nullptr);

// The bold caption line at y and the rule under it; returns the first row's y.
int PrintColumnHeaders(TPrintPage& page, int y);
// "Page n" at the left and the date and time at the right, at V - 200.
void PrintPageFooter(TPrintPage& page, int n);

// text if it fits maxWidth in the painter's current font (with no painter: the
// active window's font, else the application's); otherwise the head of the
// text, "..." and its last four characters, the head shortened (to no fewer
// than two characters) until the whole fits. May stay wider than maxWidth.
[[nodiscard]] QString FitTextToWidth(const QString& text, const QPainter* canvas, qreal maxWidth);
