#include "lyric/lyric_panel.h"
#include "uikit/theme.h"

#include <QTest>

using namespace quillora::desktop;

class TestLyricPanel : public QObject {
    Q_OBJECT

private slots:
    void followsEveryTheme()
    {
        LyricPanel panel;
        panel.resize(320, 240);
        panel.show();
        for (auto mode : {theme::Mode::Light, theme::Mode::Dark, theme::Mode::Celadon}) {
            theme::setActiveMode(mode);
            panel.applyThemeStyle();
            QVERIFY(!panel.grab().isNull());
        }
    }
};

QTEST_MAIN(TestLyricPanel)
#include "tst_lyric_panel.moc"
