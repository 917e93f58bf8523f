/*
 * Times the JSON helpers on one delivery order built by MakeOrder: writing it in message and file
 * forms, parsing the message form back, building a small response, and refusing a deeply nested
 * text. Each benchmark builds its input before the timed loop, so only the call under test is
 * timed. DoNotOptimize keeps each result from being discarded.
 */
#include <benchmark/benchmark.h>

#include "Commons/Helpers.h"
#include "Commons/Json.h"

using namespace vantrel::commons;

namespace {

// A delivery order of about the size the relay pushes, with Korean texts that the message form escapes.
std::unique_ptr<JsonValue> MakeOrder() {
    auto data = JsonValue::MakeObject();
    data->addPair(QStringLiteral("orderNo"), QStringLiteral("B20190820-000123"));
    data->addPair(QStringLiteral("orderDate"), QStringLiteral("2019-08-20T01:02:03Z"));
    data->addPair(QStringLiteral("roadAddress"),
                  QStringLiteral("서울특별시 강남구 테헤란로 123, 4층 (역삼동)"));
    data->addPair(QStringLiteral("jibunAddress"), QStringLiteral("서울특별시 강남구 역삼동 123-45"));
    data->addPair(QStringLiteral("phone"), QStringLiteral("050-1234-5678"));
    data->addPair(QStringLiteral("request"), QStringLiteral("문 앞에 두고 벨 눌러주세요 / 수저 X"));
    data->addPair(QStringLiteral("totalPrice"), JsonValue::MakeNumber(32500));
    auto menus = JsonValue::MakeArray();
    // Four menus with the same name and quantities 1 to 4, so the written array repeats the
    // escaped text four times.
    for (int i = 0; i < 4; ++i) {
        auto menu = JsonValue::MakeObject();
        menu->addPair(QStringLiteral("name"), QStringLiteral("양념치킨 반반 세트"));
        menu->addPair(QStringLiteral("quantity"), JsonValue::MakeNumber(i + 1));
        // The price is given as number text through MakeNumberText, unlike totalPrice, so the
        // writers also see that kind of number.
        menu->addPair(QStringLiteral("price"), JsonValue::MakeNumberText(QStringLiteral("18000.50")));
        menus->append(std::move(menu));
    }
    data->addPair(QStringLiteral("menus"), std::move(menus));
    return data;
}

void BM_WriteMessageFormAscii(benchmark::State& state) {
    const auto order = MakeOrder();
    for (auto _ : state)
        benchmark::DoNotOptimize(WriteMessageFormAscii(*order));
    // The byte count comes from one extra write after the timed loop, multiplied by the iteration
    // count. This relies on every write giving the same size: 1,000 iterations of an N-byte
    // message count as 1,000 × N bytes.
    state.SetBytesProcessed(state.iterations() * WriteMessageFormAscii(*order).size());
}
BENCHMARK(BM_WriteMessageFormAscii);

void BM_WriteFileForm(benchmark::State& state) {
    const auto order = MakeOrder();
    for (auto _ : state)
        benchmark::DoNotOptimize(WriteFileForm(*order));
}
BENCHMARK(BM_WriteFileForm);

void BM_MakeResponseJson(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(MakeResponseJson(200, QStringLiteral("OK")));
}
BENCHMARK(BM_MakeResponseJson);

void BM_ParseJsonUtf8(benchmark::State& state) {
    // Parses exactly the message that BM_WriteMessageFormAscii writes, escapes included.
    const QByteArray message = WriteMessageFormAscii(*MakeOrder());
    for (auto _ : state)
        benchmark::DoNotOptimize(ParseJsonUtf8(message));
    state.SetBytesProcessed(state.iterations() * message.size());
}
BENCHMARK(BM_ParseJsonUtf8);

void BM_IsValidJsonDeepRefusal(benchmark::State& state) {
    // 100,000 opening brackets and no closing one: the figure is how long IsValidJson takes to
    // turn down such nesting.
    const QString deep = QStringLiteral("[").repeated(100000);
    for (auto _ : state)
        benchmark::DoNotOptimize(IsValidJson(deep));
}
BENCHMARK(BM_IsValidJsonDeepRefusal);

} // namespace
