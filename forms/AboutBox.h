#pragma once
// The program's about box: TAboutAction (the Help menu's command) owns a
// TVoxAboutBox (the texts), which builds a TAboutBox window each time it is
// shown.
//
// Use: `auto* about = new TAboutAction(mainWindow);` (the owner is any QObject,
// usually the main window), optionally `about->SetProductID(n)` and
// `about->AboutBox()->SetCopyright(...)` etc., then put the action into the
// Help menu. Triggering it shows the box modally over the active window.
#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>

class QFont;
class QFrame;
class QKeyEvent;
class QMouseEvent;
class QPushButton;
class QShowEvent;

// The maker's addresses. The support and ordering links lead to pages of the
// customer site; the labels only show WWW, Support, EMail and OrderingURL.
namespace densora::forms {
inline constexpr char kMakerName[] = "Vox Software";
inline constexpr char kMakerEMail[] = "info@densora.example";
inline constexpr char kMakerHomePage[] = "https://densora.example";
inline constexpr char kMakerContactPage[] = "https://densora.example/contact";
inline constexpr char kCustomerSite[] = "https://densora.example";
inline constexpr char kApplicationTitle[] = "Densora";
} // namespace densora::forms

// Hands an address to the desktop's default application for it.
using TUrlOpener = std::function<void(const QString& address)>;
void OpenUrlWithDesktop(const QString& address);
// The address as the desktop gets it. One without a scheme, such as
// "www.densora.example", is a web address, as the original's shell took it.
[[nodiscard]] QUrl DesktopUrl(const QString& address);

// The copyright line shown when none is set: the current year and the maker.
[[nodiscard]] QString BuiltInCopyrightLine();

// The application's title: its display name, "Densora" when it has none.
[[nodiscard]] QString ApplicationTitle();

// Gives Font the desktop's UI font (name, size and style). Without a running
// GUI application there is no such font: Font stays as it was and the answer
// is false.
bool AssignIconTitleFont(QFont& Font);

// A label that reports a left click on it.
class TClickLabel final : public QLabel {
    Q_OBJECT
public:
    explicit TClickLabel(QWidget* parent = nullptr);

Q_SIGNALS:
    void Clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);
    ~TAboutBox() override;

    // Put into the support and ordering addresses.
    int ProductID = 0;
    // Where the links go; the desktop by default.
    TUrlOpener Opener = OpenUrlWithDesktop;
    // The executable whose version the support address names; empty: this program.
    std::string ModulePath;

    QFrame* Panel1 = nullptr;
    QLabel* ProgramIcon = nullptr;
    QLabel* Shadow = nullptr;
    QLabel* ProductName = nullptr;
    QLabel* Version = nullptr;
    QLabel* Copyright = nullptr;
    QLabel* LabelWWW = nullptr;
    TClickLabel* WWW = nullptr;
    QLabel* LabelOrdering = nullptr;
    TClickLabel* OrderingURL = nullptr;
    QLabel* LabelSupport = nullptr;
    TClickLabel* Support = nullptr;
    QLabel* LabelEMail = nullptr;
    TClickLabel* EMail = nullptr;
    QPushButton* OKButton = nullptr;

    void EMailClick();
    void WWWClick();
    void SupportClick();
    void OrderingURLClick();

    // Sizes the labels to their texts and widens the box (never narrows it)
    // when a text would run past the panel.
    void FitTexts();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void Open(const QString& address) const;
};

class TVoxAboutBox : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Dialogname READ Dialogname WRITE SetDialogname)
    Q_PROPERTY(QString Programmname READ Programmname WRITE SetProgrammname)
    Q_PROPERTY(int ProductID READ ProductID WRITE SetProductID)
    Q_PROPERTY(QString Copyright READ Copyright WRITE SetCopyright)
    Q_PROPERTY(QString EMail READ EMail WRITE SetEMail)
    Q_PROPERTY(QString WWW READ WWW WRITE SetWWW)
    Q_PROPERTY(QString Support READ Support WRITE SetSupport)
    Q_PROPERTY(QString OrderingLabel READ OrderingLabel WRITE SetOrderingLabel)
    Q_PROPERTY(QString OrderingURL READ OrderingURL WRITE SetOrderingURL)
public:
    // OwnerLoading: the owner is being restored from stored settings, which
    // will supply the ordering texts; they then start empty.
    explicit TVoxAboutBox(QObject* owner = nullptr, bool OwnerLoading = false);
    ~TVoxAboutBox() override;

    [[nodiscard]] QString Dialogname() const { return dialogname_; }
    void SetDialogname(const QString& value) { dialogname_ = value; }
    [[nodiscard]] QString Programmname() const { return programmname_; }
    void SetProgrammname(const QString& value) { programmname_ = value; }
    [[nodiscard]] int ProductID() const { return productId_; }
    void SetProductID(int value) { productId_ = value; }
    [[nodiscard]] QString Copyright() const { return copyright_; }
    void SetCopyright(const QString& value) { copyright_ = value; }
    [[nodiscard]] QString EMail() const { return email_; }
    void SetEMail(const QString& value) { email_ = value; }
    [[nodiscard]] QString WWW() const { return www_; }
    void SetWWW(const QString& value) { www_ = value; }
    [[nodiscard]] QString Support() const { return support_; }
    void SetSupport(const QString& value) { support_ = value; }
    [[nodiscard]] QString OrderingLabel() const { return orderingLabel_; }
    void SetOrderingLabel(const QString& value) { orderingLabel_ = value; }
    [[nodiscard]] QString OrderingURL() const { return orderingUrl_; }
    // Stored without leading and trailing blanks and control characters.
    void SetOrderingURL(const QString& value);

    // Where the box's links go (the desktop by default), and whose version it
    // shows (empty: this program). Handed to every box built from now on.
    void SetUrlOpener(TUrlOpener opener) { opener_ = std::move(opener); }
    void SetModulePath(std::string path) { modulePath_ = std::move(path); }

    // The box built and filled as Execute shows it, not yet shown.
    [[nodiscard]] std::unique_ptr<TAboutBox> CreateBox(QWidget* parent = nullptr) const;
    // Shows the box modally over the owner's window (or the active window)
    // and frees it when it closes.
    void Execute();

private:
    QString dialogname_;
    QString programmname_;
    int productId_ = 0;
    QString copyright_;
    QString email_;
    QString www_;
    QString support_;
    QString orderingLabel_;
    QString orderingUrl_;
    TUrlOpener opener_ = OpenUrlWithDesktop;
    std::string modulePath_;
};

class TAboutAction : public QAction {
    Q_OBJECT
    Q_PROPERTY(int ProductID READ ProductID WRITE SetProductID)
public:
    // Caption "&About...", enabled, ProductID 0, with a fresh TVoxAboutBox.
    explicit TAboutAction(QObject* parent = nullptr);
    ~TAboutAction() override;

    // The settings of the box. When someone frees it, the action makes a
    // fresh one with the default texts, so this is never null.
    [[nodiscard]] TVoxAboutBox* AboutBox() const { return aboutBox_.data(); }

    [[nodiscard]] int ProductID() const { return productId_; }
    void SetProductID(int value);

    // Any target will do: the box concerns the whole program.
    [[nodiscard]] virtual bool HandlesTarget(QObject* target) const;
    virtual void ExecuteTarget(QObject* target);

private:
    void CreateAboutBox();
    void AboutBoxDestroyed(QObject* object);

    QPointer<TVoxAboutBox> aboutBox_;
    const QObject* current_ = nullptr; // identity of aboutBox_, for its destroyed signal
    int productId_ = 0;
    bool destroying_ = false;
};
