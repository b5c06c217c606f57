// The desktop's texts in every language the web UI has a folder for. Each row holds the string
// table (ids 201 to 212) and the tray menu's texts; "%s" marks where a value goes, in the order
// the English text takes them, and is filled without printf, so a translation can never turn a
// value into a format.
#include "shell/qbhost_strings.h"

#include <strings.h>

#include <cstring>

namespace {

// The English row has to stay first, because qbhost_texts answers with kTexts[0] when nothing
// matches. The other rows may stand in any order. Texts are told apart by position alone, twelve
// in the first inner braces and eight in the second, so a new text goes to the same place in every
// row. Adjacent literals without a comma join into one text; a lost comma would merge two texts
// and shift those after it. Rows do not inherit from one another: a change to "es" that also suits
// "es_US" must be made in both.
const QBHostTexts kTexts[] = {
    {"",
     {"A new version of Quillbox PC is available. Please click here to download the update.",
      "Quillbox PC Update Available", "Download update now", "Unregistered", "Starting Up...",
      "Connecting...", "Running", "Firewalled", "Error",
      "Select folder to add to your Quillbox account", "No Update Currently Available.",
      "Quillbox PC Update"},
     {"Quillbox PC %s", "Registered To: %s%s", "Version: %s", "Open Quillbox PC...",
      "Web access...", "Help...", "Check for update...", "Shutdown Quillbox PC..."}},
    {"de",
     {"Eine neue Version von Quillbox PC ist verfügbar. Klicken Sie hier, um das Update "
      "herunterzuladen.",
      "Quillbox PC-Update verfügbar", "Update jetzt herunterladen", "Nicht registriert",
      "Wird gestartet...", "Verbindung wird hergestellt...", "Läuft", "Durch Firewall blockiert",
      "Fehler", "Ordner auswählen, der Ihrem Quillbox-Konto hinzugefügt werden soll",
      "Derzeit ist kein Update verfügbar.", "Quillbox PC-Update"},
     {"Quillbox PC %s", "Registriert für: %s%s", "Version: %s", "Quillbox PC öffnen...",
      "Webzugriff...", "Hilfe...", "Nach Updates suchen...", "Quillbox PC beenden..."}},
    {"es",
     {"Hay una nueva versión de Quillbox PC disponible. Haga clic aquí para descargar la "
      "actualización.",
      "Actualización de Quillbox PC disponible", "Descargar la actualización ahora",
      "Sin registrar", "Iniciando...", "Conectando...", "En ejecución", "Bloqueado por el firewall",
      "Error", "Seleccione la carpeta que desea añadir a su cuenta de Quillbox",
      "No hay ninguna actualización disponible en este momento.", "Actualización de Quillbox PC"},
     {"Quillbox PC %s", "Registrado a nombre de: %s%s", "Versión: %s", "Abrir Quillbox PC...",
      "Acceso web...", "Ayuda...", "Buscar actualizaciones...", "Cerrar Quillbox PC..."}},
    {"es_US",
     {"Hay una nueva versión de Quillbox PC disponible. Haga clic aquí para descargar la "
      "actualización.",
      "Actualización de Quillbox PC disponible", "Descargar la actualización ahora",
      "No registrado", "Iniciando...", "Conectando...", "En ejecución", "Bloqueado por el firewall",
      "Error", "Seleccione la carpeta que desea agregar a su cuenta de Quillbox",
      "No hay ninguna actualización disponible en este momento.", "Actualización de Quillbox PC"},
     {"Quillbox PC %s", "Registrado a nombre de: %s%s", "Versión: %s", "Abrir Quillbox PC...",
      "Acceso web...", "Ayuda...", "Buscar actualizaciones...", "Salir de Quillbox PC..."}},
    {"fr",
     {"Une nouvelle version de Quillbox PC est disponible. Cliquez ici pour télécharger la mise "
      "à jour.",
      "Mise à jour de Quillbox PC disponible", "Télécharger la mise à jour maintenant",
      "Non enregistré", "Démarrage...", "Connexion...", "En cours d'exécution",
      "Bloqué par le pare-feu", "Erreur",
      "Sélectionnez le dossier à ajouter à votre compte Quillbox",
      "Aucune mise à jour disponible pour le moment.", "Mise à jour de Quillbox PC"},
     {"Quillbox PC %s", "Enregistré au nom de : %s%s", "Version : %s", "Ouvrir Quillbox PC...",
      "Accès Web...", "Aide...", "Rechercher une mise à jour...", "Quitter Quillbox PC..."}},
    {"it",
     {"È disponibile una nuova versione di Quillbox PC. Fai clic qui per scaricare "
      "l'aggiornamento.",
      "Aggiornamento di Quillbox PC disponibile", "Scarica ora l'aggiornamento", "Non registrato",
      "Avvio in corso...", "Connessione in corso...", "In esecuzione", "Bloccato dal firewall",
      "Errore", "Seleziona la cartella da aggiungere al tuo account Quillbox",
      "Nessun aggiornamento disponibile al momento.", "Aggiornamento di Quillbox PC"},
     {"Quillbox PC %s", "Registrato a: %s%s", "Versione: %s", "Apri Quillbox PC...",
      "Accesso Web...", "Guida...", "Controlla aggiornamenti...", "Chiudi Quillbox PC..."}},
    {"ja",
     {"Quillbox PC "
      "の新しいバージョンがあります。ここをクリックして更新をダウンロードしてください。",
      "Quillbox PC の更新があります", "今すぐ更新をダウンロード", "未登録", "起動中...",
      "接続中...", "実行中", "ファイアウォールで遮断", "エラー",
      "Quillbox アカウントに追加するフォルダーを選択してください",
      "現在利用できる更新はありません。", "Quillbox PC の更新"},
     {"Quillbox PC %s", "登録ユーザー: %s%s", "バージョン: %s", "Quillbox PC を開く...",
      "Web アクセス...", "ヘルプ...", "更新を確認...", "Quillbox PC を終了..."}},
    {"ko",
     {"새 버전의 Quillbox PC를 사용할 수 있습니다. 업데이트를 다운로드하려면 여기를 "
      "클릭하십시오.",
      "Quillbox PC 업데이트 사용 가능", "지금 업데이트 다운로드", "등록되지 않음", "시작하는 중...",
      "연결하는 중...", "실행 중", "방화벽으로 차단됨", "오류",
      "Quillbox 계정에 추가할 폴더를 선택하십시오", "현재 사용 가능한 업데이트가 없습니다.",
      "Quillbox PC 업데이트"},
     {"Quillbox PC %s", "등록 사용자: %s%s", "버전: %s", "Quillbox PC 열기...", "웹 액세스...",
      "도움말...", "업데이트 확인...", "Quillbox PC 종료..."}},
    {"nl",
     {"Er is een nieuwe versie van Quillbox PC beschikbaar. Klik hier om de update te "
      "downloaden.",
      "Update voor Quillbox PC beschikbaar", "Update nu downloaden", "Niet geregistreerd",
      "Bezig met starten...", "Bezig met verbinden...", "Actief", "Geblokkeerd door firewall",
      "Fout", "Selecteer een map om aan uw Quillbox-account toe te voegen",
      "Er is momenteel geen update beschikbaar.", "Quillbox PC-update"},
     {"Quillbox PC %s", "Geregistreerd op naam van: %s%s", "Versie: %s", "Quillbox PC openen...",
      "Webtoegang...", "Help...", "Controleren op updates...", "Quillbox PC afsluiten..."}},
    {"pl",
     {"Dostępna jest nowa wersja programu Quillbox PC. Kliknij tutaj, aby pobrać aktualizację.",
      "Dostępna aktualizacja programu Quillbox PC", "Pobierz aktualizację teraz",
      "Niezarejestrowany", "Uruchamianie...", "Łączenie...", "Działa", "Zablokowany przez zaporę",
      "Błąd", "Wybierz folder do dodania do konta Quillbox",
      "Obecnie nie ma dostępnych aktualizacji.", "Aktualizacja programu Quillbox PC"},
     {"Quillbox PC %s", "Zarejestrowany na: %s%s", "Wersja: %s", "Otwórz Quillbox PC...",
      "Dostęp przez WWW...", "Pomoc...", "Sprawdź aktualizacje...", "Zamknij Quillbox PC..."}},
    {"pt",
     {"Está disponível uma nova versão do Quillbox PC. Clique aqui para transferir a "
      "atualização.",
      "Atualização do Quillbox PC disponível", "Transferir a atualização agora", "Não registado",
      "A iniciar...", "A ligar...", "Em execução", "Bloqueado pela firewall", "Erro",
      "Selecione a pasta a adicionar à sua conta Quillbox",
      "De momento, não há nenhuma atualização disponível.", "Atualização do Quillbox PC"},
     {"Quillbox PC %s", "Registado em nome de: %s%s", "Versão: %s", "Abrir o Quillbox PC...",
      "Acesso Web...", "Ajuda...", "Procurar atualizações...", "Encerrar o Quillbox PC..."}},
    {"pt_BR",
     {"Uma nova versão do Quillbox PC está disponível. Clique aqui para baixar a atualização.",
      "Atualização do Quillbox PC disponível", "Baixar a atualização agora", "Não registrado",
      "Iniciando...", "Conectando...", "Em execução", "Bloqueado pelo firewall", "Erro",
      "Selecione a pasta que deseja adicionar à sua conta Quillbox",
      "Nenhuma atualização disponível no momento.", "Atualização do Quillbox PC"},
     {"Quillbox PC %s", "Registrado para: %s%s", "Versão: %s", "Abrir o Quillbox PC...",
      "Acesso via Web...", "Ajuda...", "Verificar atualizações...", "Fechar o Quillbox PC..."}},
    {"ru",
     {"Доступна новая версия Quillbox PC. Щелкните здесь, чтобы загрузить обновление.",
      "Доступно обновление Quillbox PC", "Загрузить обновление сейчас", "Не зарегистрирован",
      "Запуск...", "Подключение...", "Работает", "Заблокирован брандмауэром", "Ошибка",
      "Выберите папку для добавления в учетную запись Quillbox", "Сейчас нет доступных обновлений.",
      "Обновление Quillbox PC"},
     {"Quillbox PC %s", "Зарегистрирован на: %s%s", "Версия: %s", "Открыть Quillbox PC...",
      "Веб-доступ...", "Справка...", "Проверить обновления...", "Завершить работу Quillbox PC..."}},
    {"tr",
     {"Quillbox PC'nin yeni bir sürümü var. Güncellemeyi indirmek için buraya tıklayın.",
      "Quillbox PC güncellemesi var", "Güncellemeyi şimdi indir", "Kayıtlı değil",
      "Başlatılıyor...", "Bağlanıyor...", "Çalışıyor", "Güvenlik duvarı engelliyor", "Hata",
      "Quillbox hesabınıza eklenecek klasörü seçin", "Şu anda kullanılabilir güncelleme yok.",
      "Quillbox PC güncellemesi"},
     {"Quillbox PC %s", "Kayıtlı kullanıcı: %s%s", "Sürüm: %s", "Quillbox PC'yi aç...",
      "Web erişimi...", "Yardım...", "Güncellemeleri denetle...", "Quillbox PC'yi kapat..."}},
    {"zh",
     {"Quillbox PC 有新版本可用。请单击此处下载更新。", "Quillbox PC 更新可用", "立即下载更新",
      "未注册", "正在启动...", "正在连接...", "正在运行", "被防火墙阻止", "错误",
      "选择要添加到 Quillbox 帐户的文件夹", "当前没有可用的更新。", "Quillbox PC 更新"},
     {"Quillbox PC %s", "注册用户：%s%s", "版本：%s", "打开 Quillbox PC...", "Web 访问...",
      "帮助...", "检查更新...", "关闭 Quillbox PC..."}},
    {"zh_TW",
     {"Quillbox PC 有新版本可供使用。請按一下這裡下載更新。", "Quillbox PC 有可用的更新",
      "立即下載更新", "未註冊", "正在啟動...", "正在連線...", "執行中", "被防火牆封鎖", "錯誤",
      "選取要加入 Quillbox 帳戶的資料夾", "目前沒有可用的更新。", "Quillbox PC 更新"},
     {"Quillbox PC %s", "註冊使用者：%s%s", "版本：%s", "開啟 Quillbox PC...", "Web 存取...",
      "說明...", "檢查更新...", "關閉 Quillbox PC..."}},
};

// Takes a pointer and a length so that qbhost_texts can look up the start of a longer name without
// copying it: "fr_CA" with length 2 asks for "fr". Letter case is ignored, so "PT_br" finds
// "pt_BR". The length test is needed because strncasecmp looks at no more than `length`
// characters: without it, "zh_TW" would also count as a match for "zh", and length 0 would match
// whichever row came first. Null means no row, and the caller chooses what to do then.
const QBHostTexts* exactly(const char* folder, size_t length) {
    for (const QBHostTexts& texts : kTexts)
        if (strlen(texts.folder) == length && strncasecmp(texts.folder, folder, length) == 0)
            return &texts;
    return nullptr;
}

}  // namespace

// A regional folder without its own row ("fr_CA") speaks its language's texts; a folder the
// desktop has no texts for speaks English.
const QBHostTexts& qbhost_texts(const std::string& folder) {
    // The full name goes first so that "pt_BR" gets its own row; cutting it at the underscore
    // straight away would give it the texts of "pt". An empty folder name matches the English row
    // here.
    if (const QBHostTexts* texts = exactly(folder.c_str(), folder.size())) return *texts;
    // Only an underscore separates language and region, and the first one counts: "zh_Hant_TW" is
    // cut to "zh", while "fr-CA" has nothing to cut and ends up with English.
    size_t language = folder.find('_');
    // A name that begins with the underscore has no language part, so it skips the second lookup
    // and gets English.
    if (language != std::string::npos && language > 0)
        if (const QBHostTexts* texts = exactly(folder.c_str(), language)) return *texts;
    // This makes the function total: every folder name yields a row. The reference points into the
    // static table, so it stays valid while the program runs and there is nothing to free.
    return kTexts[0];
}

// Hands out the table itself, English row first, not a copy. The count is computed from the array,
// so adding a row needs no change here. `count` is written without a check and must not be null.
const QBHostTexts* qbhost_allTexts(size_t* count) {
    *count = sizeof kTexts / sizeof kTexts[0];
    return kTexts;
}

// Copies the pattern in one pass and puts the next value in place of each "%s": "Registered To:
// %s%s" with "A" and "B" gives "Registered To: AB". Inserted values are not scanned again, so a
// value that itself contains "%s" appears as it is. Values left over once the pattern ends are
// dropped. The pattern must be a terminated string, not null; an empty one gives an empty result.
std::string qbhost_fill(const char* pattern, std::initializer_list<std::string> values) {
    std::string out;
    auto next = values.begin();
    for (const char* p = pattern; *p; ++p) {
        // Looking one character ahead stays inside the string, because after a '%' there is at
        // least the terminator. A '%' at the very end is therefore copied as ordinary text.
        if (p[0] == '%' && p[1] == 's') {
            // When the values have run out, the marker is still removed but nothing takes its
            // place: "Registered To: %s%s" with just "A" gives "Registered To: A".
            if (next != values.end()) out += *next++;
            // Steps over the '%', and the loop's own increment then passes the 's'. Without this,
            // "Version: %s" filled with "1.2" would come out as "Version: 1.2s".
            ++p;
        } else {
            // Everything else is copied unchanged, including "%d" and "%%", which have no special
            // meaning here. Going byte by byte does not harm the translations in UTF-8, since the
            // bytes of a multi-byte character are never equal to '%' or 's'.
            out += *p;
        }
    }
    return out;
}
