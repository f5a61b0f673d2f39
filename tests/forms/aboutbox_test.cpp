// The about box, its settings object and its action, offscreen. Links are
// handed to a recording opener: nothing is launched.
#include "forms/AboutBox.h"
#include "support/ProjectVersion.h"
#include "support/TestApplication.h"
#include "voxutils/version/VersionInfo.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDate>
#include <QFontDatabase>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

// The version texts the build derives from the project's version number.
std::pair<QString, QString> ProjectVersions()
{
    // The support code returns standard strings. They become QString here because the tests join
    // them with literals and compare them with label texts.
    const auto [product, file] = densora::test::ProjectVersions();
    return {QString::fromStdString(product), QString::fromStdString(file)};
}

// Each test changes settings_, lets it build a box and reads the box's labels. A click on a link
// comes back through the opener as an entry in opened_.
class AboutBoxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // settings_ is a member and so already constructed at this point; its constructor cannot
        // count on an application. The boxes are widgets and are built after this line.
        App();
        // Both names belong to the whole process and one test below changes them, so they are set
        // again before each test.
        QApplication::setApplicationName(QStringLiteral("Densora"));
        QGuiApplication::setApplicationDisplayName(QString());
        // Addresses are appended in click order, so a test can check their number as well as their
        // sequence.
        settings_.SetUrlOpener([this](const QString& address) { opened_.push_back(address); });
        // The version is read from the window's executable, not from the running test program.
        settings_.SetModulePath(DENSORA_GUI_PATH);
    }

    TVoxAboutBox settings_;
    QStringList opened_;
};

// With no dialog name and no program name set, caption, name and shadow all take the application's
// title. Once set, the two texts are independent: the first goes to the caption, the second to the
// name and its shadow.
TEST_F(AboutBoxTest, CaptionAndNameFallBackToTheApplicationTitle)
{
    const auto box = settings_.CreateBox();
    EXPECT_EQ(box->windowTitle(), "Densora");
    EXPECT_EQ(box->ProductName->text(), "Densora");
    EXPECT_EQ(box->Shadow->text(), "Densora");
    // The shadow sits two pixels right and one down: a name at (10, 10) puts it at (12, 11).
    EXPECT_EQ(box->Shadow->pos(), box->ProductName->pos() + QPoint(2, 1));

    settings_.SetDialogname(QStringLiteral("About this tool"));
    settings_.SetProgrammname(QStringLiteral("Densora Pro"));
    // The new texts are checked on a new box, because CreateBox is what carries settings into
    // labels.
    const auto named = settings_.CreateBox();
    EXPECT_EQ(named->windowTitle(), "About this tool");
    EXPECT_EQ(named->ProductName->text(), "Densora Pro");
    EXPECT_EQ(named->Shadow->text(), "Densora Pro");
}

// The display name wins over the application name "Densora" set in SetUp. With both empty,
// ApplicationTitle still has a built-in text, so a caption is not left blank.
TEST_F(AboutBoxTest, TitleFollowsTheApplicationAndHasAFallback)
{
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Densora Test"));
    EXPECT_EQ(settings_.CreateBox()->windowTitle(), "Densora Test");
    QGuiApplication::setApplicationDisplayName(QString());
    QApplication::setApplicationName(QString());
    EXPECT_EQ(ApplicationTitle(), "Densora");
}

TEST_F(AboutBoxTest, CopyrightLineHasTheCurrentYearWhenEmpty)
{
    const QString year = QString::number(QDate::currentDate().year());
    const auto box = settings_.CreateBox();
    EXPECT_TRUE(box->Copyright->text().contains(year)) << box->Copyright->text().toStdString();
    // Comparing with the function keeps the wording in one place; the year is checked separately
    // above.
    EXPECT_EQ(box->Copyright->text(), BuiltInCopyrightLine());

    // A text of one's own replaces the whole line, and no current year is added to it.
    settings_.SetCopyright(QStringLiteral("(c) 1999 Somebody"));
    EXPECT_EQ(settings_.CreateBox()->Copyright->text(), "(c) 1999 Somebody");
}

TEST_F(AboutBoxTest, VersionLineOfOurOwnExecutable)
{
    const auto [product, file] = ProjectVersions();
    // Without this guard, an empty project version and a failed read of the executable would
    // compare equal and the test would pass.
    ASSERT_FALSE(file.isEmpty());
    // The window's own executable carries the version section too.
    EXPECT_EQ(QString::fromStdString(GetVersionInfoText(1, DENSORA_GUI_PATH)), file);
    EXPECT_EQ(settings_.CreateBox()->Version->text(), "Version " + product + "   (" + file + ")");
}

TEST_F(AboutBoxTest, SupportAddressNamesProductAndVersion)
{
    const auto [product, file] = ProjectVersions();
    auto box = settings_.CreateBox();
    box->show();
    QTest::mouseClick(box->Support, Qt::LeftButton);
    ASSERT_EQ(opened_.size(), 1);
    const QUrl url(opened_.front());
    EXPECT_EQ(url.query(), "language=EN&article_no=0&version_no=" + file);
    EXPECT_TRUE(url.path().endsWith("/customers/contact.php")) << url.path().toStdString();
    // The label shows its own text; it is not the target.
    EXPECT_EQ(box->Support->text(), QString::fromLatin1(densora::forms::kMakerContactPage));
    EXPECT_NE(opened_.front(), box->Support->text());
}

// The id becomes the fragment after the '#'. Zero is the default and is written out like the
// others; -3 keeps its sign and ends the address in "#-3".
TEST_F(AboutBoxTest, OrderingAddressEndsInTheProductId)
{
    for (const int id : {0, 4711, -3}) {
        // Emptied for each id, so that the size check below counts this round's click alone.
        opened_.clear();
        settings_.SetProductID(id);
        auto box = settings_.CreateBox();
        box->show();
        QTest::mouseClick(box->OrderingURL, Qt::LeftButton);
        ASSERT_EQ(opened_.size(), 1);
        EXPECT_TRUE(opened_.front().endsWith("/customers/prices.php?language=EN#" + QString::number(id)))
            << opened_.front().toStdString();
        // The label shows the stored ordering address, while the click opened the prices page with
        // the id.
        EXPECT_EQ(box->OrderingURL->text(), settings_.OrderingURL());
    }
}

TEST_F(AboutBoxTest, EMailLinkHandsOverMailtoEvenWhenEmpty)
{
    settings_.SetEMail(QString());
    auto empty = settings_.CreateBox();
    empty->show();
    QTest::mouseClick(empty->EMail, Qt::LeftButton);
    settings_.SetEMail(QStringLiteral("help@densora.example"));
    auto full = settings_.CreateBox();
    full->show();
    QTest::mouseClick(full->EMail, Qt::LeftButton);
    QTest::mouseClick(full->WWW, Qt::LeftButton);
    QTest::mouseClick(full->WWW, Qt::RightButton); // not a click on the link
    EXPECT_EQ(opened_, QStringList({"mailto:", "mailto:help@densora.example",
                                    QString::fromLatin1(densora::forms::kMakerHomePage)}));
}

TEST_F(AboutBoxTest, LabelsAreFilledAndLinksLookLikeLinks)
{
    settings_.SetOrderingLabel(QString());
    const auto box = settings_.CreateBox();
    EXPECT_EQ(box->LabelWWW->text(), "WWW:");
    EXPECT_EQ(box->LabelSupport->text(), "Support:");
    EXPECT_EQ(box->LabelEMail->text(), "E-Mail:");
    EXPECT_EQ(box->LabelOrdering->text(), ""); // filled even when empty
    EXPECT_EQ(box->WWW->text(), settings_.WWW());
    EXPECT_EQ(box->EMail->text(), settings_.EMail());
    const QString family = box->font().family();
    // The casts give the list one element type, which the loop needs; the link labels have a type
    // of their own.
    for (QLabel* link : {static_cast<QLabel*>(box->WWW), static_cast<QLabel*>(box->OrderingURL),
                         static_cast<QLabel*>(box->Support), static_cast<QLabel*>(box->EMail)}) {
        EXPECT_TRUE(link->font().underline());
        EXPECT_EQ(link->font().family(), family);
        // The family comes from the box's font, but the size is fixed at 11 pixels.
        EXPECT_EQ(link->font().pixelSize(), 11);
        EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(Qt::blue));
        EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
    }
    EXPECT_TRUE(box->ProductName->font().bold());
    EXPECT_TRUE(box->ProductName->font().italic());
    EXPECT_EQ(box->ProductName->font().pixelSize(), 19);
    EXPECT_EQ(box->ProductName->font().family(), family);
    EXPECT_TRUE(box->OKButton->isDefault());
}

TEST_F(AboutBoxTest, LongTextsWidenTheBoxInsteadOfBeingCut)
{
    const int normal = settings_.CreateBox()->width();
    settings_.SetWWW(QStringLiteral("https://a-very-long-host-name-for-the-densora-home-page.example/and/a/long/path"));
    const auto box = settings_.CreateBox();
    EXPECT_GT(box->width(), normal);
    // A wider box alone is not enough: the long label must also end inside the panel.
    EXPECT_LE(box->WWW->geometry().right(), box->Panel1->geometry().right());
}

// QDialog itself answers Escape with Rejected, so the box has to handle the key on its own to end
// with Accepted.
TEST_F(AboutBoxTest, EscapeClosesWithOk)
{
    auto box = settings_.CreateBox();
    box->show();
    QTest::keyClick(box.get(), Qt::Key_Escape);
    EXPECT_FALSE(box->isVisible());
    EXPECT_EQ(box->result(), QDialog::Accepted);
}

TEST_F(AboutBoxTest, ShadowLiesUnderTheName)
{
    const auto box = settings_.CreateBox();
    box->show();
    const QImage image = box->grab().toImage();
    // Setting this variable keeps the picture for a look by eye; the test does not depend on it.
    if (const char* dir = std::getenv("DENSORA_SCREENSHOT_DIR"))
        image.save(QString::fromLocal8Bit(dir) + "/aboutbox.png");
    // The shadow sticks out from under the name, so the area searched is the union of both labels.
    const QRect name = box->ProductName->geometry().united(box->Shadow->geometry());
    int grey = 0, black = 0;
    for (int y = name.top(); y <= name.bottom(); ++y)
        for (int x = name.left(); x <= name.right(); ++x) {
            // On a scaled screen the grabbed image has more pixels than the box has units: with a
            // box 400 wide and an image 800 wide, x = 10 reads pixel 20.
            const QColor c = image.pixelColor(x * image.width() / box->width(), y * image.height() / box->height());
            // Each comparison adds 0 or 1. Smoothed glyph edges have other colours, so the test
            // asks for some pure grey (shadow) and some pure black (name), not for an exact count.
            grey += c == QColor(0x80, 0x80, 0x80);
            black += c == QColor(Qt::black);
        }
    EXPECT_GT(grey, 0);
    EXPECT_GT(black, 0);
}

// Every text is shown as written: one that happens to look like markup (an
// address in angle brackets, a name with a tag) is neither hidden nor
// interpreted.
TEST_F(AboutBoxTest, TextsThatLookLikeMarkupAreShownAsWritten)
{
    settings_.SetDialogname(QStringLiteral("<b>About</b>"));
    settings_.SetProgrammname(QStringLiteral("<i>Den</i>"));
    settings_.SetCopyright(QStringLiteral("<b>(C)</b> Vox"));
    settings_.SetEMail(QStringLiteral("<info@densora.example>"));
    settings_.SetWWW(QStringLiteral("<a href=\"x\">home</a>"));
    settings_.SetSupport(QStringLiteral("<img src=\"/dev/null\">"));
    settings_.SetOrderingLabel(QStringLiteral("<u>Buy</u>:"));
    settings_.SetOrderingURL(QStringLiteral("<s>shop</s>"));
    const auto box = settings_.CreateBox();
    EXPECT_EQ(box->windowTitle(), "<b>About</b>");
    for (QLabel* label : {box->ProductName, box->Shadow, box->Copyright, static_cast<QLabel*>(box->EMail),
                          static_cast<QLabel*>(box->WWW), static_cast<QLabel*>(box->Support), box->LabelOrdering,
                          static_cast<QLabel*>(box->OrderingURL), box->Version}) {
        // Markup would drop the tags from what is drawn and leave it narrower.
        EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(label->text()))
            << label->text().toStdString();
    }
}

// What the desktop receives for each link: addresses with a scheme as they
// are, a bare host name as a web address rather than as a file name.
TEST(AboutLinks, TheDesktopGetsAnAddressItCanOpen)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {"www.densora.example", "http://www.densora.example"},
        {"densora.example/prices.shtml", "http://densora.example/prices.shtml"},
        {"https://densora.example", "https://densora.example"},
        {"mailto:", "mailto:"},
        {"mailto:info@densora.example", "mailto:info@densora.example"},
        {"https://densora.example/customers/contact.php?language=EN&article_no=0&version_no=1.0.0.0",
         "https://densora.example/customers/contact.php?language=EN&article_no=0&version_no=1.0.0.0"},
        {"https://densora.example/customers/prices.php?language=EN#0",
         "https://densora.example/customers/prices.php?language=EN#0"},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(DesktopUrl(address).toString(), expected) << address.toStdString();
}

TEST_F(AboutBoxTest, OrderingUrlIsTrimmed)
{
    // Blanks and control characters go from both ends, but the blank inside "buy here" stays. The
    // escape \x01 ends before the 'h', which is no hex digit.
    settings_.SetOrderingURL(QStringLiteral(" \t\x01https://densora.example/buy here\r\n "));
    EXPECT_EQ(settings_.OrderingURL(), "https://densora.example/buy here");
}

TEST(VoxAboutBox, Defaults)
{
    App();
    const TVoxAboutBox fresh;
    EXPECT_EQ(fresh.Dialogname(), "");
    EXPECT_EQ(fresh.Programmname(), "");
    EXPECT_EQ(fresh.ProductID(), 0);
    EXPECT_EQ(fresh.Copyright(), "");
    EXPECT_EQ(fresh.EMail(), QString::fromLatin1(densora::forms::kMakerEMail));
    EXPECT_EQ(fresh.WWW(), QString::fromLatin1(densora::forms::kMakerHomePage));
    EXPECT_EQ(fresh.Support(), QString::fromLatin1(densora::forms::kMakerContactPage));
    EXPECT_EQ(fresh.OrderingLabel(), "Ordering:");
    EXPECT_EQ(fresh.OrderingURL(), fresh.WWW() + "/prices.shtml");

    const TVoxAboutBox loading(nullptr, true);
    EXPECT_EQ(loading.OrderingLabel(), "");
    EXPECT_EQ(loading.OrderingURL(), "");
    EXPECT_EQ(loading.EMail(), fresh.EMail());
}

TEST(AboutAction, CreatedEnabledWithCaptionAndSettings)
{
    App();
    TAboutAction action;
    EXPECT_EQ(action.text(), "&About...");
    EXPECT_TRUE(action.isEnabled());
    EXPECT_EQ(action.ProductID(), 0);
    ASSERT_NE(action.AboutBox(), nullptr);
    // As a child of the action, the settings object is deleted together with it.
    EXPECT_EQ(action.AboutBox()->parent(), &action);
    QWidget someWidget;
    EXPECT_TRUE(action.HandlesTarget(&someWidget));
    EXPECT_TRUE(action.HandlesTarget(nullptr));

    // The action hands the id on to its settings object.
    action.SetProductID(12);
    EXPECT_EQ(action.AboutBox()->ProductID(), 12);
}

TEST(AboutAction, FreedSettingsAreReplacedWithDefaults)
{
    App();
    TAboutAction action;
    action.SetProductID(5);
    TVoxAboutBox* first = action.AboutBox();
    first->SetEMail(QStringLiteral("changed@densora.example"));
    first->SetOrderingURL(QString());
    delete first;
    TVoxAboutBox* second = action.AboutBox();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->parent(), &action);
    EXPECT_EQ(second->EMail(), QString::fromLatin1(densora::forms::kMakerEMail));
    EXPECT_EQ(second->OrderingURL(), second->WWW() + "/prices.shtml");
    EXPECT_EQ(second->ProductID(), 5);
    // And again: the replacement is watched like the first.
    delete second;
    EXPECT_NE(action.AboutBox(), nullptr);
}

TEST(AboutAction, TriggerShowsTheBoxModallyAndFreesIt)
{
    App();
    QApplication::setApplicationName(QStringLiteral("Densora"));
    TAboutAction action;
    QStringList opened;
    action.AboutBox()->SetUrlOpener([&](const QString& a) { opened.push_back(a); });
    QString seenTitle;
    bool wasModal = false;
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<TAboutBox*>(QApplication::activeModalWidget())) {
            seenTitle = box->windowTitle();
            wasModal = box->isModal();
            QTest::mouseClick(box->EMail, Qt::LeftButton);
            box->OKButton->click();
        }
    });
    action.trigger();
    EXPECT_TRUE(wasModal);
    EXPECT_EQ(seenTitle, "Densora");
    EXPECT_EQ(opened, QStringList({"mailto:" + QString::fromLatin1(densora::forms::kMakerEMail)}));
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<TAboutBox*>(w), nullptr);
}

TEST(AboutFont, DesktopFontIsTaken)
{
    App();
    QFont font(QStringLiteral("Some Design Font"));
    font.setPixelSize(11);
    // Set so that the check of the style below can tell the desktop's font from the design font,
    // not just by family.
    font.setItalic(true);
    ASSERT_TRUE(AssignIconTitleFont(font));
    const QFont system = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    EXPECT_EQ(font.family(), system.family());
    EXPECT_EQ(font.italic(), system.italic());
}

} // namespace
