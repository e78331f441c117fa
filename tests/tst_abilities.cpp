/*
 * Pins down the shape of the ability interfaces, mostly at compile time. The static assertions
 * check inheritance, overloads and enumerator values on two sample services, and a failed one
 * stops the build before a test can run. The run-time tests then cover what the compiler can't
 * show: where a cancel call lands, how the value types start and copy, and that a richer sharing
 * result survives being seen through its base.
 */
#include <type_traits>

#include <QtTest>

#include "Kaltor/Social/Protocol/Protocol.h"

using namespace Kaltor::Social;
using namespace Kaltor::Social::Ability;

namespace {
// Answers false unless the specialization below fits. C++ forbids a static_cast from a virtual
// base down to a derived class, so there the cast drops out by substitution failure. Unrelated
// types give false as well.
template <typename From, typename To, typename = void>
struct CanStaticCastDown : std::false_type {};
template <typename From, typename To>
struct CanStaticCastDown<From, To, std::void_t<decltype(static_cast<To*>(std::declval<From*>()))>>
    : std::true_type {};

// A service shaped like the cloud drive: a virtual-Cancel ability and Folder's own Cancel.
class DriveShaped : public Protocol<Auth, File<DefaultSharingResult>, Folder> {
public:
    QList<Ticket> cancelled;
    // This single override serves both the shared virtual Cancel and the one Folder brings, so a
    // call through either ends in the same list.
    void cancelOperation(Ticket ticket) override { cancelled << ticket; }
    // From here on the overrides only make the class instantiable: they drop their callbacks and
    // return ticket 0 or an empty value.
    Ticket auth(const QMap<QString, QString>&, Done<>&&) override { return 0; }
    void logout() override {}
    bool loggedIn() override { return false; }
    Ticket userName(Done<QString>&&) override { return 0; }
    Ticket userProfile(Done<QUrl>&&) override { return 0; }
    Ticket userPic(Done<QPixmap>&&) override { return 0; }
    Ticket userPic(Done<QString>&&) override { return 0; }
    Ticket retriveFileInfo(const FileFieldData&, Done<FileInfo>&&) override { return 0; }
    Ticket retriveFileList(const FileFieldData&, Done<QList<FileInfo>>&&) override { return 0; }
    Ticket downloadFile(const FileFieldData&, Done<>&&, Progress&&) override { return 0; }
    Ticket deleteFile(const FileFieldData&, Done<>&&) override { return 0; }
    Ticket uploadFile(const QString&, const QMap<QString, QString>&,
                      Done<const DefaultSharingResult&>&&, Progress&&) override {
        return 0;
    }
    FolderFieldData folderFieldDescription() override { return {}; }
    Ticket retriveFolderList(const FolderFieldData&, Done<QList<FolderInfo>>&&) override {
        return 0;
    }
    Ticket createFolder(const QString&, const FolderFieldData&,
                        Done<QList<FolderInfo>>&&) override {
        return 0;
    }
};

using VideoShaped = Protocol<Auth, VideoSharing<DefaultSharingResult>>;

static_assert(std::is_convertible<VideoShaped*, Cancel*>::value,
              "Cancel is one shared virtual base of the sharing abilities");
// is_base_of is true even when a base occurs more than once, while the pointer conversion needs
// exactly one. Together the two conditions reveal the duplicate.
static_assert(std::is_base_of<Cancel, DriveShaped>::value &&
                  !std::is_convertible<DriveShaped*, Cancel*>::value,
              "Folder adds a second, non-virtual Cancel");
static_assert(!CanStaticCastDown<Cancel, Auth>::value, "Cancel is a virtual base of Auth");
static_assert(!CanStaticCastDown<Cancel, VideoSharing<DefaultSharingResult>>::value,
              "Cancel is a virtual base of VideoSharing");
static_assert(CanStaticCastDown<Cancel, Folder>::value, "Cancel is a plain base of Folder");
static_assert(!std::is_abstract<DriveShaped>::value, "one cancelOperation overrides both bases");
static_assert(
    std::is_same<VideoSharing<DefaultSharingResult>::FieldDescription, FieldDescription>::value,
    "field descriptions are shared by every result type");
// The cast selects the overload by its exact signature. If that overload disappeared, the cast
// itself would no longer compile.
static_assert(std::is_same<decltype(static_cast<Ticket (Auth::*)(Done<QString>&&)>(&Auth::userPic)),
                           Ticket (Auth::*)(Done<QString>&&)>::value,
              "userPic has a path overload");
static_assert(std::is_same<Ticket, long long>::value, "tickets are signed 64-bit");
// Putting a new enumerator in front of one of these would shift its number and break the build
// here.
static_assert(Success == 0 && Failure == 1 && Cancelled == 2, "result values are fixed");
static_assert(Albums::Me == 0 && Albums::All == 3, "privacy values are fixed");
}  // namespace

class AbilitiesTest : public QObject {
    Q_OBJECT

private slots:
    void oneCancelThroughEveryBase() {
        DriveShaped service;
        // Each call goes through a base reference, so it is dispatched from that base's Cancel.
        // Calling on the service directly would find the override by name and prove nothing about
        // the bases.
        static_cast<Folder&>(service).cancelOperation(1);
        static_cast<Auth&>(service).cancelOperation(2);
        static_cast<File<DefaultSharingResult>&>(service).cancelOperation(3);
        QCOMPARE(service.cancelled, (QList<Ticket>{1, 2, 3}));
    }

    void photoInfoCopiesItsPreview() {
        const PhotoQuery::PhotoInfo empty;
        QVERIFY(empty.id.isEmpty() && empty.authorLink.isEmpty() && empty.thumbUrl.isEmpty());
        QVERIFY(empty.preview.isNull());

        PhotoQuery::PhotoInfo info;
        info.id = "photo";
        info.preview = QPixmap(4, 4);
        info.preview.fill(Qt::blue);
        const PhotoQuery::PhotoInfo copy(info);
        QCOMPARE(copy.id, QString("photo"));
        // QPixmap has no equality operator, so the pixels are compared as images.
        QCOMPARE(copy.preview.toImage(), info.preview.toImage());
        // The default of -1 can't be mistaken for a real page count, not even 0.
        QCOMPARE(PhotoQuery::PhotoQueryInfo().totalPages, -1);
    }

    void sharingResultIsPolymorphic() {
        struct Richer : DefaultSharingResult {
            QString extra = "x";
        };
        const Richer richer;
        const DefaultSharingResult& base = richer;
        // The dynamic_cast compiles only if the base has a virtual function. The virtual
        // destructor checked next lets a Richer be deleted through its base without leaking its
        // string.
        QVERIFY(dynamic_cast<const Richer*>(&base));
        QVERIFY(std::has_virtual_destructor<DefaultSharingResult>::value);
    }
};

// QPixmap needs a GUI application object, which this macro creates when the build uses Qt Gui or
// Widgets.
QTEST_MAIN(AbilitiesTest)
#include "tst_abilities.moc"
