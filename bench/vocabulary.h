// Service texts as real tariff texts are: 2 to 12 words of 20 to 120
// characters, drawn from one vocabulary in which some words come back far more
// often than others. The benchmarks' new invoices take their texts from here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace rechnova::bench {

// `count` texts, all different, the same for the same `seed`.
inline std::vector<std::wstring> VocabularyTexts(int count, uint32_t seed) {
    // Frequent words first: the draw below favours the front of the list.
    static const wchar_t* const kWords[] = {
        L"und", L"der", L"die", L"pro", L"mit", L"bei", L"von", L"inkl.", L"Konsultation", L"Untersuchung",
        L"Behandlung", L"Zuschlag", L"Minuten", L"Arzt", L"Patient", L"erste", L"weitere", L"je", L"Leistung",
        L"ambulant", L"Kind", L"Erwachsene", L"ärztliche", L"Beratung", L"Bericht", L"Besuch", L"Notfall",
        L"Röntgen", L"Thorax", L"Abdomen", L"Schädel", L"Wirbelsäule", L"Knie", L"Schulter", L"Hand", L"Fuss",
        L"Ultraschall", L"Sonographie", L"Doppler", L"Labor", L"Blutentnahme", L"Venenpunktion", L"Infusion",
        L"Injektion", L"intramuskulär", L"intravenös", L"subkutan", L"Verband", L"Wundversorgung", L"Naht",
        L"Entfernung", L"Fremdkörper", L"Kontrolle", L"Nachkontrolle", L"Verlaufskontrolle", L"Impfung",
        L"Grippe", L"Tetanus", L"Allergie", L"Test", L"Hauttest", L"Lungenfunktion", L"Spirometrie", L"EKG",
        L"Ruhe-EKG", L"Belastungs-EKG", L"Langzeit-EKG", L"Blutdruck", L"Messung", L"24-Stunden", L"Audiometrie",
        L"Tympanometrie", L"Augenhintergrund", L"Spaltlampe", L"Visus", L"Bestimmung", L"Refraktion", L"Tonometrie",
        L"Gastroskopie", L"Koloskopie", L"Biopsie", L"Polypektomie", L"Sedation", L"Anästhesie", L"Lokalanästhesie",
        L"Leitungsanästhesie", L"Narkose", L"Überwachung", L"Aufwachraum", L"Operationssaal", L"Assistenz",
        L"Physiotherapie", L"Ergotherapie", L"Manuelle", L"Therapie", L"Lymphdrainage", L"Massage", L"Elektrotherapie",
        L"Wärmeanwendung", L"Kälteanwendung", L"Gruppentherapie", L"Einzeltherapie", L"Sitzung", L"Pauschale",
        L"Tarifposition", L"Grundleistung", L"Zusatzleistung", L"Materialien", L"Medikamente", L"Abgabe",
        L"Praxisapotheke", L"Generikum", L"Originalpräparat", L"Tabletten", L"Kapseln", L"Tropfen", L"Salbe",
        L"Zäpfchen", L"Ampulle", L"Spritze", L"Katheter", L"Sonde", L"Schiene", L"Gips", L"Orthese", L"Bandage",
        L"Gehstöcke", L"Krücken", L"Rollstuhl", L"Miete", L"Kauf", L"Reparatur", L"Anpassung", L"Einlage",
        L"Kompressionsstrumpf", L"Hörgerät", L"Brille", L"Kontaktlinsen", L"Zahnbehandlung", L"Füllung", L"Krone",
        L"Extraktion", L"Wurzelbehandlung", L"Dentalhygiene", L"Zahnstein", L"Psychotherapie", L"Abklärung",
        L"psychiatrische", L"Krisenintervention", L"telefonische", L"schriftliche", L"Auskunft", L"Versicherer",
        L"Zeugnis", L"Arbeitsunfähigkeit", L"Überweisung", L"Spezialist", L"Spital", L"Einweisung", L"Transport",
        L"Ambulanz", L"Rettungsdienst", L"Nachtzuschlag", L"Wochenende", L"Feiertag", L"Dringlichkeit",
        L"Wegentschädigung", L"Kilometer", L"Wartezeit", L"Vorbereitung", L"Nachbereitung", L"Dokumentation",
        L"Aktenstudium", L"Befundbesprechung", L"Angehörige", L"Instruktion", L"Schulung", L"Diabetes",
        L"Insulinpumpe", L"Blutzucker", L"Selbstkontrolle", L"Ernährungsberatung", L"Raucherentwöhnung",
        L"Vorsorgeuntersuchung", L"Früherkennung", L"Mammographie", L"Screening", L"Schwangerschaft",
        L"Geburtsvorbereitung", L"Wochenbett", L"Stillberatung", L"Neugeborenes", L"Säugling", L"Jugendliche",
        L"Senioren", L"Hausbesuch", L"Heimbesuch", L"Pflegeheim", L"Spitex", L"Palliativ", L"Schmerztherapie",
        L"Akupunktur", L"Homöopathie", L"Phytotherapie", L"Chiropraktik", L"Osteopathie", L"Logopädie",
        L"Stimmtherapie", L"Schlucktherapie", L"Sehschule", L"Orthoptik", L"Podologie", L"Nagelkorrektur",
        L"Hühneraugen", L"Warzenbehandlung", L"Kryotherapie", L"Lasertherapie", L"Dermatoskopie", L"Nävus",
        L"Exzision", L"Histologie", L"Zytologie", L"Abstrich", L"Kultur", L"Resistenzprüfung", L"Serologie",
        L"Hämatologie", L"Blutbild", L"Differenzierung", L"Gerinnung", L"Elektrolyte", L"Leberwerte",
        L"Nierenwerte", L"Schilddrüse", L"Hormone", L"Vitamine", L"Urinstatus", L"Sediment", L"Teststreifen",
    };
    // Taken from the array itself, so the index below stays in range when words are added or
    // removed. Any change to the list changes the texts that a seed gives.
    constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
    // The generator is local and starts anew in each call, so no earlier call influences the
    // result.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Both ends count. The number drawn is a target: a text still under 20 characters goes on past
    // it, and one near 120 stops before it.
    std::uniform_int_distribution<int> wordsOfText(2, 12);
    // Keeps the texts of this call apart from each other only; calls with other seeds can return
    // some of the same ones.
    std::set<std::wstring> seen;
    std::vector<std::wstring> texts;
    // The count must not be negative, as the cast would turn it into a huge size; 0 gives an empty
    // vector.
    texts.reserve(size_t(count));
    // Counts accepted texts, not attempts. A rejected attempt has still moved the generator on, so
    // the next one differs. With the same seed, a larger count begins with the texts of a smaller
    // one.
    while (int(texts.size()) < count) {
        const int words = wordsOfText(random);
        std::wstring text;
        // With 2 words drawn, "und der" has only 7 characters, so a third word is added;
        // "Konsultation" brings it to exactly 20 and the loop ends.
        for (int w = 0; w < words || text.size() < 20; ++w) {
            // The square of a uniform draw: the first words of the list come back most often.
            const double u = unit(random);
            // A draw of 0.5 gives 0.25, so half of all draws fall in the first quarter of the
            // list. The minimum keeps the index on the last word should the draw round up to 1.0.
            const std::wstring word = kWords[std::min(kWordCount - 1, size_t(u * u * double(kWordCount)))];
            // The 1 stands for the space. At 110 characters a word of 9 still fits (120), one of
            // 10 does not (121) and ends the text; no shorter word is tried.
            if (text.size() + 1 + word.size() > 120) break;
            if (!text.empty()) text += L' ';
            text += word;
        }
        // The length is tested first so that a short text never enters the set. The set takes its
        // own copy, which is why the text can be moved into the vector afterwards.
        if (text.size() >= 20 && seen.insert(text).second) texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace rechnova::bench
