#include "forms/AboutBox.h"

#include "voxutils/version/VersionInfo.h"

#include <QApplication>
#include <QDate>
#include <QDesktopServices>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QUrl>

#include <algorithm>

namespace {

// Positions and sizes are those of the design, in pixels.
constexpr int kClientWidth = 336;
constexpr int kClientHeight = 236;
constexpr int kDesignFontPixels = 11;
constexpr int kNamePixels = 19;

// Family and size are replaced, the rest comes from the application font. The size is in pixels
// because the controls are placed at pixel positions.
QFont DesignFont()
{
    QFont font = QApplication::font();
    font.setFamily(QStringLiteral("Sans Serif"));
    font.setPixelSize(kDesignFontPixels);
    return font;
}

void SetTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// The box's texts come from settings and the version resource; a text that
// looks like markup is still shown as written.
QLabel* MakeLabel(QWidget* parent, int x, int y, const QString& text = {})
{
    // Fits only the text passed in. Labels created empty get their real size later, in FitTexts.
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->move(x, y);
    label->adjustSize();
    return label;
}

// Leaves the link without text or fitted size: CreateBox supplies the text and FitTexts the size.
TClickLabel* MakeLink(QWidget* parent, int x, int y)
{
    auto* link = new TClickLabel(parent);
    link->setTextFormat(Qt::PlainText);
    QFont font = DesignFont();
    font.setUnderline(true);
    link->setFont(font);
    SetTextColor(link, Qt::blue);
    link->setCursor(Qt::PointingHandCursor);
    link->move(x, y);
    return link;
}

// Name and shadow share this fixed 126 by 23 rectangle; FitTexts does not resize them.
QLabel* MakeNameLabel(QWidget* parent, int x, int y, const QColor& color)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(kNamePixels);
    font.setBold(true);
    font.setItalic(true);
    label->setFont(font);
    SetTextColor(label, color);
    label->setGeometry(x, y, 126, 23);
    return label;
}

// Takes over the family only; size, style and colour stay the control's own.
void TakeFamily(QWidget* widget, const QFont& from)
{
    // Replacing the whole font would take the underline from the links and the bold italic from
    // the product name.
    QFont font = widget->font();
    font.setFamily(from.family());
    widget->setFont(font);
}

// Trim in the manner of the maker's other tools: every character up to and
// including the blank counts as blank.
QString TrimControls(const QString& text)
{
    // Both loops stop where begin meets end, so a text of nothing but blanks gives an empty
    // string. With a blank, a tab, "ab" and a line feed, begin stops at 2 and end at 4, and mid(2,
    // 2) returns "ab".
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= 0x20)
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

QUrl DesktopUrl(const QString& address)
{
    const QUrl url(address, QUrl::TolerantMode);
    if (!url.scheme().isEmpty())
        return url;
    // Taken as it stands, a bare host name would reach the desktop as the
    // name of a file, which it then fails to find.
    return QUrl::fromUserInput(address);
}

void OpenUrlWithDesktop(const QString& address)
{
    // No shell is involved: the desktop service receives the address as one
    // argument.
    const QUrl url = DesktopUrl(address);
    if (QDesktopServices::openUrl(url))
        return;
    // The link looks clickable, so a click that does nothing says why. The
    // box does not block: the about box stays usable behind it.
    auto* box = new QMessageBox(
        QMessageBox::Warning, ApplicationTitle(),
        QStringLiteral("Could not open %1: this desktop has no application for it.").arg(url.toDisplayString()),
        QMessageBox::Ok, QApplication::activeWindow());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

QString BuiltInCopyrightLine()
{
    return QStringLiteral("Copyright \u00A9 %1 %2")
        .arg(QDate::currentDate().year())
        .arg(QString::fromLatin1(densora::forms::kMakerName));
}

QString ApplicationTitle()
{
    const QString title = QGuiApplication::applicationDisplayName();
    return title.isEmpty() ? QString::fromLatin1(densora::forms::kApplicationTitle) : title;
}

bool AssignIconTitleFont(QFont& Font)
{
    // The cast fails for a missing application object and also for a console-only
    // QCoreApplication. This and the family check come before the first change, so a false answer
    // leaves Font untouched.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return false;
    const QFont system = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (system.family().isEmpty())
        return false;
    Font.setFamily(system.family());
    // A QFont holds its size in pixels or in points, and pixelSize() is -1 for one set in points.
    // The size is copied in whichever unit the system font uses.
    if (system.pixelSize() > 0)
        Font.setPixelSize(system.pixelSize());
    else
        Font.setPointSizeF(system.pointSizeF());
    Font.setWeight(system.weight());
    Font.setItalic(system.italic());
    Font.setUnderline(system.underline());
    Font.setStrikeOut(system.strikeOut());
    return true;
}

// ---------------------------------------------------------------------------

TClickLabel::TClickLabel(QWidget* parent) : QLabel(parent) {}

void TClickLabel::mouseReleaseEvent(QMouseEvent* event)
{
    QLabel::mouseReleaseEvent(event);
    // The release must fall inside the label, so a user who presses on a link can still drag off
    // it to cancel.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT Clicked();
}

// ---------------------------------------------------------------------------

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent)
{
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    // Font and palette pass down to the child widgets, so the plain labels get theirs from here;
    // links and name labels set their own.
    setFont(DesignFont());
    SetTextColor(this, Qt::black);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    setPalette(palette);
    setAutoFillBackground(true);

    // The panel is a sibling of the labels, not their parent. It is made first so that they are
    // drawn above it, and their positions count from the dialog's corner, not the panel's.
    Panel1 = new QFrame(this);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setGeometry(6, 7, 323, 180);

    ProgramIcon = new QLabel(this);
    ProgramIcon->setGeometry(14, 16, 41, 41);
    ProgramIcon->setAlignment(Qt::AlignCenter);

    // The shadow is made first so that the name is drawn over it.
    Shadow = MakeNameLabel(this, 69, 11, QColor(0x80, 0x80, 0x80));
    // Two pixels left of the shadow and one above it, which leaves a grey edge at the lower right.
    ProductName = MakeNameLabel(this, 67, 10, Qt::black);

    Version = MakeLabel(this, 70, 40);
    Copyright = MakeLabel(this, 8, 72);
    LabelWWW = MakeLabel(this, 8, 101, QStringLiteral("WWW:"));
    WWW = MakeLink(this, 70, 101);
    LabelOrdering = MakeLabel(this, 8, 120);
    OrderingURL = MakeLink(this, 70, 120);
    LabelSupport = MakeLabel(this, 8, 139, QStringLiteral("Support:"));
    LabelSupport->setWordWrap(true);
    Support = MakeLink(this, 70, 139);
    LabelEMail = MakeLabel(this, 8, 158, QStringLiteral("E-Mail:"));
    LabelEMail->setWordWrap(true);
    EMail = MakeLink(this, 70, 158);

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setGeometry(116, 200, 93, 26);
    OKButton->setDefault(true);
    OKButton->setFocus();

    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(WWW, &TClickLabel::Clicked, this, &TAboutBox::WWWClick);
    connect(OrderingURL, &TClickLabel::Clicked, this, &TAboutBox::OrderingURLClick);
    connect(Support, &TClickLabel::Clicked, this, &TAboutBox::SupportClick);
    connect(EMail, &TClickLabel::Clicked, this, &TAboutBox::EMailClick);

    setFixedSize(kClientWidth, kClientHeight);
}

TAboutBox::~TAboutBox() = default;

void TAboutBox::Open(const QString& address) const
{
    // Calling an empty std::function would throw; with no opener set, a click does nothing.
    if (Opener)
        Opener(address);
}

void TAboutBox::EMailClick()
{
    Open(QStringLiteral("mailto:") + EMail->text());
}

void TAboutBox::WWWClick()
{
    Open(WWW->text());
}

void TAboutBox::SupportClick()
{
    const QString version = QString::fromStdString(GetVersionInfoText(1, ModulePath));
    Open(QStringLiteral("%1/customers/contact.php?language=EN&article_no=%2&version_no=%3")
             .arg(QString::fromLatin1(densora::forms::kCustomerSite), QString::number(ProductID), version));
}

void TAboutBox::OrderingURLClick()
{
    Open(QStringLiteral("%1/customers/prices.php?language=EN#%2")
             .arg(QString::fromLatin1(densora::forms::kCustomerSite), QString::number(ProductID)));
}

void TAboutBox::FitTexts()
{
    for (QLabel* label :
         {Version, Copyright, LabelWWW, static_cast<QLabel*>(WWW), LabelOrdering, static_cast<QLabel*>(OrderingURL),
          LabelSupport, static_cast<QLabel*>(Support), LabelEMail, static_cast<QLabel*>(EMail)})
        label->adjustSize();
    // A long address or a large desktop font must not be cut off by the
    // fixed box: the panel, and with it the box, grows to hold the text.
    int right = 0;
    for (QLabel* label : {Version, Copyright, static_cast<QLabel*>(WWW), static_cast<QLabel*>(OrderingURL),
                          static_cast<QLabel*>(Support), static_cast<QLabel*>(EMail)})
        right = std::max(right, label->geometry().right());
    const int grow = right + 8 - Panel1->geometry().right();
    if (grow <= 0)
        return;
    setFixedSize(width() + grow, height());
    Panel1->resize(Panel1->width() + grow, Panel1->height());
    OKButton->move(OKButton->x() + grow / 2, OKButton->y());
}

void TAboutBox::keyPressEvent(QKeyEvent* event)
{
    // The OK button is also the cancel button: Escape closes with OK.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // Going through the button ends in accept(), so exec() reports Accepted, where QDialog's
        // own handling of Escape would reject.
        OKButton->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TAboutBox::showEvent(QShowEvent* event)
{
    // The base class comes first because it may place the dialog relative to its parent; the move
    // below then centres it, frame included, in the screen's work area.
    QDialog::showEvent(event);
    if (const QScreen* screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        QRect frame = frameGeometry();
        frame.moveCenter(area.center());
        move(frame.topLeft());
    }
    OKButton->setFocus();
}

// ---------------------------------------------------------------------------

TVoxAboutBox::TVoxAboutBox(QObject* owner, bool OwnerLoading)
    : QObject(owner),
      email_(QString::fromLatin1(densora::forms::kMakerEMail)),
      www_(QString::fromLatin1(densora::forms::kMakerHomePage)),
      support_(QString::fromLatin1(densora::forms::kMakerContactPage))
{
    if (!OwnerLoading) {
        orderingLabel_ = QStringLiteral("Ordering:");
        SetOrderingURL(www_ + QStringLiteral("/prices.shtml"));
    }
}

TVoxAboutBox::~TVoxAboutBox() = default;

void TVoxAboutBox::SetOrderingURL(const QString& value)
{
    orderingUrl_ = TrimControls(value);
}

std::unique_ptr<TAboutBox> TVoxAboutBox::CreateBox(QWidget* parent) const
{
    auto box = std::make_unique<TAboutBox>(parent);
    box->Opener = opener_;
    box->ModulePath = modulePath_;

    // Must precede FitTexts, as the font decides the label widths. The font is read back
    // afterwards, so boxFont is the design font when the desktop offers none.
    QFont font = box->font();
    if (AssignIconTitleFont(font))
        box->setFont(font);
    const QFont boxFont = box->font();

    box->setWindowTitle(dialogname_.isEmpty() ? ApplicationTitle() : dialogname_);
    const QIcon icon = QApplication::windowIcon();
    if (!icon.isNull())
        box->ProgramIcon->setPixmap(icon.pixmap(32, 32));

    // Both labels need the same text, or the shadow no longer matches the name.
    const QString name = programmname_.isEmpty() ? ApplicationTitle() : programmname_;
    box->ProductName->setText(name);
    TakeFamily(box->ProductName, boxFont);
    box->Shadow->setText(name);
    TakeFamily(box->Shadow, boxFont);

    box->Version->setText(QStringLiteral("Version ") + QString::fromStdString(GetVersionInfoText(3, modulePath_)));
    box->Copyright->setText(copyright_.isEmpty() ? BuiltInCopyrightLine() : copyright_);
    box->ProductID = productId_;
    box->LabelOrdering->setText(orderingLabel_);

    box->EMail->setText(email_);
    box->Support->setText(support_);
    box->WWW->setText(www_);
    box->OrderingURL->setText(orderingUrl_);
    for (QLabel* link : {box->EMail, box->Support, box->WWW, box->OrderingURL})
        TakeFamily(link, boxFont);

    // Last, because it measures the texts and fonts set above.
    box->FitTexts();
    return box;
}

void TVoxAboutBox::Execute()
{
    // Looks for a window in three steps: the owner itself, the widget that owns the action when
    // the owner is a QAction, then the active window. If all fail, the box opens without a parent.
    QWidget* parent = qobject_cast<QWidget*>(this->parent());
    if (parent == nullptr)
        if (auto* action = qobject_cast<QAction*>(this->parent()))
            parent = qobject_cast<QWidget*>(action->parent());
    if (parent == nullptr)
        parent = QApplication::activeWindow();
    // Guarded: the parent could go away while the box runs its own loop.
    QPointer<TAboutBox> box = CreateBox(parent).release();
    box->exec();
    // Does nothing if the box went away with its parent, since the guarded pointer is then null.
    // Only this local pointer is used after the loop, so the code no longer relies on this object
    // or its owner.
    delete box.data();
}

// ---------------------------------------------------------------------------

TAboutAction::TAboutAction(QObject* parent) : QAction(parent)
{
    setText(QStringLiteral("&About..."));
    CreateAboutBox();
    setEnabled(true);
    // Goes through the virtual ExecuteTarget, so a subclass that overrides it also handles the
    // menu command.
    connect(this, &QAction::triggered, this, [this] { ExecuteTarget(QApplication::focusWidget()); });
}

TAboutAction::~TAboutAction()
{
    // Set before the delete, which emits destroyed at once; without the flag AboutBoxDestroyed
    // would create a new box in the middle of destruction.
    destroying_ = true;
    delete aboutBox_.data();
}

void TAboutAction::CreateAboutBox()
{
    // A replacement box gets back only the product number, which the action keeps itself; other
    // settings return to their defaults.
    auto* box = new TVoxAboutBox(this);
    box->SetProductID(productId_);
    connect(box, &QObject::destroyed, this, &TAboutAction::AboutBoxDestroyed);
    aboutBox_ = box;
    // A plain address is kept beside the QPointer because Qt has already cleared the QPointer when
    // destroyed is emitted.
    current_ = box;
}

void TAboutAction::AboutBoxDestroyed(QObject* object)
{
    // Compared by address only: the object is already half destroyed.
    if (destroying_ || object != current_)
        return;
    current_ = nullptr;
    CreateAboutBox();
}

void TAboutAction::SetProductID(int value)
{
    // Kept here as well as in the box, so that a replacement can receive it. A number set directly
    // on the box is unknown to the action and is lost with that box.
    productId_ = value;
    if (aboutBox_)
        aboutBox_->SetProductID(value);
}

bool TAboutAction::HandlesTarget(QObject*) const
{
    return true;
}

void TAboutAction::ExecuteTarget(QObject*)
{
    if (aboutBox_)
        aboutBox_->Execute();
}
