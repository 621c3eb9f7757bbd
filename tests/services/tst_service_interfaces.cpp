#include "services/announcement_service.h"
#include "services/update_panel.h"
#include "services/update_service.h"

#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <sodium.h>

using namespace quillora;

class TestServiceInterfaces : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    void oneTrustedReleaseKey()
    {
        const update::TrustedKeys keys = update::releaseKeys();
        QCOMPARE(keys.size(), std::size_t(1));
        QCOMPARE(keys.begin()->first, QByteArray("release-2026"));
        const QByteArray& key = keys.begin()->second;
        QCOMPARE(key.size(), qsizetype(crypto_sign_PUBLICKEYBYTES));
        QVERIFY(crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(key.constData())));
    }

    void serviceStartsInactive()
    {
        update::Config config;
        config.currentVersion = QStringLiteral("3.8.0");
        config.releaseKeys = update::releaseKeys();
        config.downloadBlocker = [] { return QString(); };
        update::Service service(std::move(config));
        service.start();
        QVERIFY(!service.active());
        service.rejectInstall(QStringLiteral("busy"));
        service.abortHandoff();
        QVERIFY(!service.active());
    }

    void homeCardHiddenSettingsSectionShown()
    {
        update::Service service(update::Config{});
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* card = new desktop::UpdatePanel(&service, true, &window);
        auto* section = new desktop::UpdatePanel(&service, false, &window);
        layout->addWidget(card);
        layout->addWidget(section);
        window.show();
        QCOMPARE(card->objectName(), QStringLiteral("card"));
        QVERIFY(!card->isVisible());
        QVERIFY(section->isVisible());
    }

    void announcementCheckIsSafeWithoutServer()
    {
        desktop::AnnouncementService service(desktop::AnnouncementService::Config{});
        QWidget parent;
        service.check(&parent);
        service.check(nullptr);
    }
};

QTEST_MAIN(TestServiceInterfaces)
#include "tst_service_interfaces.moc"
