#!/usr/bin/env bash
# An outside client of the REST server, with curl and jq only: builds a
# physician's invoice, writes and downloads its XML and checks it against the
# published schema; loads a sample by upload and compares the result getters
# with what xmllint reads from the file; prints; releases the manager.
#
# rest_client.sh <endpoint URL> <schema folder> <sample generalInvoiceRequest 4.50 file> <scratch folder>
set -euo pipefail

base=$1 schemas=$2 sample=$3 scratch=$4
host=${base%/rechnovaServer450}
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# call VERB PATH [JSON]: the reply body on stdout; the status in $scratch/status.
call() {
  local verb=$1 path=$2 body=${3:-}
  local args=(-sS --noproxy '*' -o "$scratch/body" -w '%{http_code}' -X "$verb")
  [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data-binary "$body")
  curl "${args[@]}" "$base$path" >"$scratch/status"
  cat "$scratch/body"
}
status() { cat "$scratch/status"; }

# ok VERB PATH JSON: a call that must answer 200 with "pbStatus" true; its body.
ok() {
  local reply
  reply=$(call "$@")
  if [ "$(status)" != 200 ] || [ "$(jq -r '.pbStatus // true' <<<"$reply")" != true ]; then
    fail "$1 $2 answered $(status): $reply"
  fi
  printf '%s' "$reply"
}

expect() {  # expect WHAT GOT WANTED
  [ "$2" = "$3" ] || fail "$1: got [$2], want [$3]"
}

# ---------------------------------------------------------------- build an invoice
m=$(call GET /IRechnova/GetCreateRechnova | jq -r .pIRechnova)
expect "create manager" "$(status)" 200
r=$(call GET "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=$m" | jq -r .pIGeneralInvoiceRequest)
R="\"pIGeneralInvoiceRequest\":$r"

person() {  # person FAMILY GIVEN: a new address handle
  local a
  a=$(call GET "/IGeneralInvoiceRequest/GetCreateAddress?pIGeneralInvoiceRequest=$r" | jq -r .pIAddress)
  ok POST /IAddress/SetPerson "{\"pIAddress\":$a,\"bstrFamilyname\":\"$1\",\"bstrGivenname\":\"$2\",\"bstrSalutation\":\"Frau\",\"bstrTitle\":\"\",\"bstrSubaddressing\":\"\"}" >/dev/null
  ok POST /IAddress/SetPostal "{\"pIAddress\":$a,\"bstrStreet\":\"Bahnhofstrasse 1\",\"bstrPoBox\":\"\",\"bstrZip\":\"8001\",\"bstrCity\":\"Zürich\",\"bstrStateCode\":\"\",\"bstrCountryCode\":\"CH\"}" >/dev/null
  printf '%s' "$a"
}

gln=7601000000016
ok POST /IGeneralInvoiceRequest/Initialize "{$R,\"eDataLanguage\":1}" >/dev/null
ok POST /IGeneralInvoiceRequest/SetRequest "{$R,\"eRoleType\":1,\"ePlaceType\":1,\"bstrRoleTitle\":\"Facharzt\",\"eIsStorno\":0,\"eIsCopy\":0,\"bstrRemark\":\"\"}" >/dev/null
ok POST /IGeneralInvoiceRequest/SetProcessing "{$R,\"ePrintAtIntermediate\":0,\"ePrintGuarantorCopy\":0,\"bstrTCToken\":\"\"}" >/dev/null
ok POST /IGeneralInvoiceRequest/SetTransport "{$R,\"bstrFromEAN\":\"$gln\",\"bstrFromPFXFile\":\"\",\"bstrFromPFXPassword\":\"\",\"bstrViaEAN\":\"\",\"bstrToEAN\":\"7601003000115\",\"bstrToBinDERFile\":\"\"}" >/dev/null
ok POST /IGeneralInvoiceRequest/SetPackage "{$R,\"bstrSoftwarePackage\":\"Praxisprogramm\",\"lSoftwareVersion\":210,\"lSoftwareID\":1,\"bstrSoftwareCopyright\":\"Muster AG\"}" >/dev/null
ok POST /IGeneralInvoiceRequest/SetInvoice "{$R,\"bstrRequestInvoiceID\":\"RN-2024-0001\",\"dRequestInvoiceDate\":\"2024-01-14\",\"lRequestInvoiceTimestamp\":0}" >/dev/null
ok POST /IGeneralInvoiceRequest/SetTiers "{$R,\"eTiersMode\":0,\"bstrVatNumber\":\"\",\"dAmountPrepaid\":0}" >/dev/null
doctor=$(person Muster Hans)
ok POST /IGeneralInvoiceRequest/SetBiller "{$R,\"bstrEAN\":\"$gln\",\"bstrZSR\":\"A123456\",\"bstrNIF\":\"\",\"bstrSpecialty\":\"Allgemeine Medizin\",\"pIAddress\":$doctor}" >/dev/null
ok POST /IGeneralInvoiceRequest/SetProvider "{$R,\"bstrEAN\":\"$gln\",\"bstrZSR\":\"A123456\",\"bstrNIF\":\"\",\"bstrSpecialty\":\"Allgemeine Medizin\",\"pIAddress\":$doctor}" >/dev/null
patient=$(person Beispiel Anna)
ok POST /IAddress/AddPhone "{\"pIAddress\":$patient,\"bstrNumber\":\"012 99 00\",\"bstrLocalCode\":\"061\",\"bstrInternationalCode\":\"\",\"bstrExt\":\"\"}" >/dev/null
ok POST /IGeneralInvoiceRequest/SetPatient "{$R,\"eSexType\":1,\"dBirthdate\":\"1961-08-04T00:00:00\",\"bstrSSN\":\"756.1234.5678.97\",\"pIAddress\":$patient}" >/dev/null
ok POST /IGeneralInvoiceRequest/SetEsr "{$R,\"eEsrType\":0,\"bstrParticipantNumber\":\"010001628\",\"bstrReferenceNumber\":\"210000000003139471430009017\",\"bstrBankAccount\":\"01-162-8\",\"pIBankAddress\":0,\"pICreditorAddress\":0,\"lPaymentPeriod\":30}" >/dev/null
ok POST /IGeneralInvoiceRequest/SetLaw "{$R,\"eLawType\":0,\"dCaseDate\":\"2024-01-09\",\"bstrCaseID\":\"123456\",\"bstrInsuredID\":\"80756001\"}" >/dev/null
ok POST /IGeneralInvoiceRequest/SetTreatment "{$R,\"bstrAPID\":\"\",\"bstrACID\":\"\",\"dDateBegin\":\"2024-01-09\",\"dDateEnd\":\"2024-01-11\",\"eTreatmentCanton\":26,\"eTreatmentType\":0,\"eTreatmentReason\":0,\"dGestationWeek13\":0}" >/dev/null
ok POST /IGeneralInvoiceRequest/AddDiagnosis "{$R,\"eDiagnosisType\":3,\"bstrCode\":\"\",\"bstrText\":\"Grippe\"}" >/dev/null
service=$(ok POST /IGeneralInvoiceRequest/AddService "{$R,\"bstrTariffType\":\"999\",\"bstrCode\":\"A1\",\"bstrReferenceCode\":\"\",\"dQuantity\":2,\"lSessionNumber\":1,\"dDateBegin\":\"2024-01-09\",\"dDateEnd\":0,\"bstrProviderEAN\":\"$gln\",\"bstrResponsibleEAN\":\"$gln\",\"bstrText\":\"Leistung\",\"dUnit\":25.5,\"dUnitFactor\":1,\"dExternalFactor\":1,\"dAmount\":0,\"dVatRate\":0,\"eIsObligatory\":1,\"bstrRemark\":\"\",\"bstrSectionCode\":\"\",\"eIgnoreValidate\":0,\"lServiceAttributes\":0}")
expect "AddService plID" "$(jq -r ".plID | type" <<<"$service")" number
ok POST /IGeneralInvoiceRequest/Finalize "{$R}" >/dev/null

xml=$(ok POST /IRechnova/GetXML "{\"pIRechnova\":$m,\"lGenerationAttributes\":0,\"plTimestamp\":0}")
expect "GetXML validation" "$(jq -r .plValidationError <<<"$xml")" 0
download=$(jq -r .pbstrOutputFile <<<"$xml")
curl -sS --noproxy '*' -o "$scratch/built.xml" "$host$download"
xmllint --noout --nonet --schema "$schemas/generalInvoiceRequest_450.xsd" "$scratch/built.xml" ||
  fail "the built invoice is not valid"
expect "patient in the file" "$(xmllint --xpath 'string(//*[local-name()="patient"]//*[local-name()="familyname"])' "$scratch/built.xml")" Beispiel

# The result's getters of the built invoice: the patient with the embedded address.
result=$(jq -r .pIGeneralInvoiceResult <<<"$xml")
got=$(ok POST /IGeneralInvoiceResult/GetPatient "{\"pIGeneralInvoiceResult\":$result}")
expect "built patient birthdate" "$(jq -r .pdBirthdate <<<"$got")" 1961-08-04T00:00:00
expect "built patient phone" "$(jq -r .pIAddress.pbstrPhone1 <<<"$got")" "061 012 99 00"
expect "built patient private" "$(jq -r .pIAddress.pbIsPrivateAddress <<<"$got")" true

# ---------------------------------------------------------------- load an uploaded sample
loaded=$(curl -sS --noproxy '*' -X POST -H 'Content-Type: application/octet-stream' --data-binary "@$sample" \
  "$base/IRechnova/LoadXML?pIRechnova=$m&bstrInputFile=sample.xml")
expect "LoadXML status" "$(jq -r .pbStatus <<<"$loaded")" true
expect "LoadXML keeps the request" "$(jq -r .pIGeneralInvoiceRequest <<<"$loaded")" "$r"
res=$(jq -r .pIGeneralInvoiceResult <<<"$loaded")
expect "LoadXML keeps one result" "$res" "$result"
X="{\"pIGeneralInvoiceResult\":$res}"
xp() { xmllint --xpath "$1" "$sample"; }

balance=$(ok POST /IGeneralInvoiceResult/GetBalance "$X")
# The loaded invoice has one balance: the one its written file states (checked below, once the
# loaded invoice is written).

got=$(ok POST /IGeneralInvoiceResult/GetPatient "$X")
expect "family name" "$(jq -r .pIAddress.pbstrFamilyname <<<"$got")" \
  "$(xp 'string(//*[local-name()="patient"]//*[local-name()="familyname"])')"
expect "zip" "$(jq -r .pIAddress.pbstrZip <<<"$got")" "$(xp 'string(//*[local-name()="patient"]//*[local-name()="zip"])')"
birth=$(xp 'string(//*[local-name()="patient"]/@birthdate)')
expect "birthdate" "$(jq -r .pdBirthdate <<<"$got")" "${birth:0:10}T00:00:00"

services=$(call POST /IGeneralInvoiceResult/GetServices "$X")
expect "GetServices status" "$(status)" 200
expect "service count" "$(jq length <<<"$services")" "$(xp 'count(//*[local-name()="service"])')"
expect "first service code" "$(jq -r '.[0].pbstrCode' <<<"$services")" \
  "$(xp 'string((//*[local-name()="service"])[1]/@code)')"
expect "service items name the reference code" "$(jq -r '.[0] | has("pbstrTariffRefCode")' <<<"$services")" true
vats=$(call POST /IGeneralInvoiceResult/GetVats "$X")

# A cursor runs to its end with 204 and no body.
call POST /IGeneralInvoiceResult/GetFirstDiagnosis "$X" >/dev/null
n=0
while [ "$(status)" = 200 ]; do
  n=$((n + 1))
  call POST /IGeneralInvoiceResult/GetNextDiagnosis "$X" >/dev/null
done
expect "diagnosis cursor end" "$(status)" 204
expect "no body with 204" "$(wc -c <"$scratch/body")" 0
expect "diagnoses" "$n" "$(xp 'count(//*[local-name()="diagnosis"])')"

# ---------------------------------------------------------------- print
print_args='"lGenerationAttributes":0,"ePrintPreview":1,"eAddressRight":0,"eSortTimeTariff":0,"bstrSenderID":"","plTimestamp":0'
printed=$(call POST /IRechnova/Print "{\"pIRechnova\":$m,\"bstrPrintTemplate\":\"Summary4Patient(PDF_NOPRINT=$scratch/mine.pdf;)\",$print_args}")
expect "Print" "$(status)" 200
pdf=$(jq -r .pbstrPDFFile <<<"$printed")
curl -sS --noproxy '*' -o "$scratch/printed.pdf" "$host$pdf"
pdftotext "$scratch/printed.pdf" - | grep -q . || fail "the printed PDF holds no text"
[ -e "$scratch/mine.pdf" ] && fail "the client's PDF path was used"
# A template that the template language cannot read never reaches the core.
call POST /IRechnova/Print "{\"pIRechnova\":$m,\"bstrPrintTemplate\":\"PRINTLANGUAGE(summary(ok=1;)\",$print_args}" >/dev/null
expect "unreadable template" "$(jq -r .abortCode "$scratch/body")" 408
call POST /IRechnova/PrintSetup "{\"pIRechnova\":$m}" >/dev/null
expect "PrintSetup" "$(jq -r .abortCode "$scratch/body")" 412

# ---------------------------------------------------------------- the loaded invoice written
xml=$(ok POST /IRechnova/GetXML "{\"pIRechnova\":$m,\"lGenerationAttributes\":0,\"plTimestamp\":0}")
download=$(jq -r .pbstrOutputFile <<<"$xml")
curl -sS --noproxy '*' -o "$scratch/loaded.xml" "$host$download"
cents() { printf '%.2f' "$1"; }
wrote() { cents "$(xmllint --xpath "number(//*[local-name()=\"balance\"]/@$1)" "$scratch/loaded.xml")"; }
expect "amount" "$(cents "$(jq -r .pdAmount <<<"$balance")")" "$(wrote amount)"
expect "amount due" "$(cents "$(jq -r .pdAmountDue <<<"$balance")")" "$(wrote amount_due)"
expect "obligations" "$(cents "$(jq -r .pdAmountObligatory <<<"$balance")")" "$(wrote amount_obligations)"
expect "vat count" "$(jq length <<<"$vats")" "$(xmllint --xpath 'count(//*[local-name()="vat_rate"])' "$scratch/loaded.xml")"

# ---------------------------------------------------------------- release
call PUT /IRechnova/PutDestructRechnova "{\"pIRechnova\":$m}" >/dev/null
expect "release" "$(status)" 200
for probe in "IRechnova/GetModus?pIRechnova=$m" "IGeneralInvoiceRequest/GetCreateAddress?pIGeneralInvoiceRequest=$r" \
  "IAddress/GetType?pIAddress=$patient" "IAddress/GetType?pIAddress=$doctor"; do
  call GET "/$probe" >/dev/null
  expect "$probe after the release" "$(jq -r .abortCode "$scratch/body")" 402
done
call POST /IGeneralInvoiceResult/GetBalance "$X" >/dev/null
expect "result after the release" "$(jq -r .abortCode "$scratch/body")" 402

[ "$failures" -eq 0 ] && echo "all checks passed"
exit "$failures"
