#include <QApplication>

#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    vantrel::TfrmVantrelDeliveryMain frmVantrelDeliveryMain;
    frmVantrelDeliveryMain.show();
    return application.exec();
}
