#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace vantrel {

// One sample menu item.
struct TMenu {
    QString Title;
    qint32 Quantity = 0;
    qint32 Amount = 0;
    qint32 PaymentType = 0;
};

// One sample delivery address; a test order built from it carries its OrderNo.
struct TAddress {
    QString OrderNo;
    QString Latitude;
    QString Longitude;
    QString AddressJibun;
    QString AddressRoad;
    QString AddressDetail;
};

// The menus and addresses of sampleData.json, in the file's order; fixed after construction.
class TSampleData {
public:
    // Leaves out whatever it cannot use; throws Error only for a number GetPairText cannot read.
    explicit TSampleData(const QString& AJSONStr);

    const QList<TMenu>& MenuList() const noexcept { return FMenuList; }
    const QList<TAddress>& AddressList() const noexcept { return FAddressList; }

private:
    QList<TAddress> FAddressList;
    QList<TMenu> FMenuList;
};

inline constexpr const char* SampleDataFileName = "sampleData.json";

// Decodes the file's bytes by their byte-order mark (UTF-8, UTF-16 LE, UTF-16 BE), else in
// `ansiCodeSet`, and normalises every line ending to CR LF (the last line included).
QString DecodeSampleDataText(const QByteArray& bytes, const QByteArray& ansiCodeSet);

// Reads <folder>/sampleData.json in the host's ANSI code page fallback; throws
// Error "Cannot open file "<full path>". <reason>".
QString ReadSampleDataText(const QString& folder);

} // namespace vantrel
