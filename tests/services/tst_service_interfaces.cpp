/*
 * Checks that update::releaseKeys holds exactly one key of libsodium's Ed25519 public-key length
 * that decodes to a valid curve point, and that AnnouncementService::check with a default
 * configuration returns without a server, with or without a parent widget.
 */
#include "services/announcement_service.h"
#include "services/update_manifest.h"

#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <sodium.h>

using namespace quillora;

class TestServiceInterfaces : public QObject {
    Q_OBJECT

private slots:
    // sodium_init returns 1 when libsodium is already initialized, so only negative values mean
    // failure.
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

    void announcementCheckIsSafeWithoutServer()
    {
        desktop::AnnouncementService service(desktop::AnnouncementService::Config{});
        QWidget parent;
        service.check(&parent);
        service.check(nullptr);
    }
};

// QTEST_MAIN creates a full application, which the QWidget parent needs.
QTEST_MAIN(TestServiceInterfaces)
#include "tst_service_interfaces.moc"
