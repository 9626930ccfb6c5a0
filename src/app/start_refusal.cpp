/*
 * Turns the reason for a refused start into a heading and a body in the language asked for.
 * start_refusal_text picks one row of the text table, prepares the values that its sentences name
 * in braces, chooses the body by the kind of refusal and lets fill put the values in. For the
 * kinds where a process holds the lock, a line with the command that stops it can follow. The
 * table is constant and the functions keep no state between calls, so the result depends on the
 * arguments alone and no call has to come first.
 */
#include "app/start_refusal.hpp"

#include <array>
#include <utility>

namespace trovalex {

namespace {

// One language's texts. Placeholders: {path}, {folder}, {folder_sh} (the folder quoted for the shell),
// {owner}, {user}, {detail}, {process} (the `process` or `unknown_process` text), {pid}, {kill} (the command
// that stops the process).
struct Texts {
  // The key that texts_for compares. The rows below are filled by position, in the order of these
  // fields, and every field has the same type: two texts swapped in a row still compile and show
  // up as the wrong message. A new field needs its text at the same place in each row.
  std::string_view language;
  // Copied to the result without going through fill, so a placeholder written here would appear as
  // it stands.
  std::string_view heading;
  std::string_view folder_at_lock;
  // Ends with a shell command on a line of its own, which the user can copy. That is why it names
  // {folder_sh} and not {folder}: the command needs the quoted path, without the marks that a
  // sentence may put around it.
  std::string_view other_user;
  std::string_view not_writable;
  // This text and the next put {process} between parentheses, so the sentence has to read well
  // both with a number and a program name there and with the wording for an unknown process.
  std::string_view not_answering;
  std::string_view not_ending;
  // Needs a path to name. When the refusal of this kind has none, the detail alone takes the place
  // of this text.
  std::string_view other;
  // Filled before the other texts, with {pid} as its one value. Another placeholder here would
  // reach the user unreplaced, because the finished phrase goes into the body as a value and
  // values are not searched again.
  std::string_view process;
  // Taken as it stands when the process number is not above zero; no placeholder is replaced in
  // it.
  std::string_view unknown_process;
  // Added below the body, not inside it, so the bodies must read as complete without it.
  std::string_view stop;
};

// French first: the program's own language, and the one used when the user's is not here.
constexpr std::array<Texts, 10> kTexts = {{
    {"fr", "Trovalex Desktop n'a pas pu démarrer",
     "Le dossier « {path} » se trouve là où Trovalex Desktop pose le verrou de son dossier de données, et il "
     "n'est pas vide.\nDéplacez-le ailleurs (ou supprimez-le s'il ne contient rien d'utile), puis relancez "
     "Trovalex Desktop.",
     "« {path} » appartient à l'utilisateur « {owner} » : Trovalex Desktop a sans doute été lancé avec sudo "
     "sur votre dossier de données.\nFermez-le s'il tourne encore, puis reprenez ce dossier et relancez "
     "Trovalex Desktop :\nsudo chown -R {user} {folder_sh}",
     "Trovalex Desktop ne peut pas créer son verrou dans le dossier « {folder} » : {detail}.\nVérifiez que "
     "ce "
     "dossier existe, que vous pouvez y écrire et que le disque n'est ni plein ni en lecture seule, puis "
     "relancez Trovalex Desktop.",
     "Trovalex Desktop est déjà ouvert ({process}), mais il ne répond pas.\nAttendez un instant puis "
     "relancez-le "
     "; s'il ne répond toujours pas, fermez-le, puis relancez Trovalex Desktop.",
     "Trovalex Desktop se ferme encore ({process}) et ne s'est pas terminé.\nAttendez qu'il se termine, ou "
     "arrêtez-le, puis relancez Trovalex Desktop.",
     "Le verrou « {path} » n'a pas pu être pris : {detail}.\nRelancez Trovalex Desktop ; si cela se "
     "reproduit, "
     "vérifiez ce dossier.",
     "processus {pid}", "processus inconnu", "Pour l'arrêter : {kill}"},
    {"en", "Trovalex Desktop could not start",
     "The folder “{path}” stands where Trovalex Desktop puts the lock of its data folder, and it is not "
     "empty.\nMove it elsewhere (or delete it if it holds nothing you need), then start Trovalex Desktop "
     "again.",
     "“{path}” belongs to the user “{owner}”: Trovalex Desktop was probably started with sudo on your data "
     "folder.\nClose it if it is still running, then take the folder back and start Trovalex Desktop "
     "again:\nsudo chown -R {user} {folder_sh}",
     "Trovalex Desktop cannot create its lock in the folder “{folder}”: {detail}.\nCheck that this folder "
     "exists, that you can write in it and that the disk is neither full nor read-only, then start Trovalex "
     "Desktop again.",
     "Trovalex Desktop is already open ({process}), but it does not respond.\nWait a moment, then start it "
     "again; if it still does not respond, close it, then start Trovalex Desktop again.",
     "Trovalex Desktop is still closing ({process}) and has not ended.\nWait for it to end, or stop it, then "
     "start Trovalex Desktop again.",
     "The lock “{path}” could not be taken: {detail}.\nStart Trovalex Desktop again; if this happens again, "
     "check this folder.",
     "process {pid}", "process unknown", "To stop it: {kill}"},
    {"de", "Trovalex Desktop konnte nicht gestartet werden",
     "Der Ordner „{path}“ liegt dort, wo Trovalex Desktop die Sperre seines Datenordners anlegt, und er ist "
     "nicht leer.\nVerschiebe ihn an einen anderen Ort (oder lösche ihn, wenn er nichts Benötigtes enthält) "
     "und starte Trovalex Desktop dann erneut.",
     "„{path}“ gehört dem Benutzer „{owner}“: Trovalex Desktop wurde wahrscheinlich mit sudo für deinen "
     "Datenordner gestartet.\nSchließe es, falls es noch läuft, hol dir den Ordner zurück und starte "
     "Trovalex "
     "Desktop erneut:\nsudo chown -R {user} {folder_sh}",
     "Trovalex Desktop kann seine Sperre im Ordner „{folder}“ nicht anlegen: {detail}.\nPrüfe, ob dieser "
     "Ordner existiert, ob du darin schreiben darfst und ob der Datenträger weder voll noch schreibgeschützt "
     "ist, und starte Trovalex Desktop dann erneut.",
     "Trovalex Desktop ist bereits geöffnet ({process}), reagiert aber nicht.\nWarte einen Moment und starte "
     "es erneut; reagiert es weiterhin nicht, schließe es und starte Trovalex Desktop dann erneut.",
     "Trovalex Desktop wird noch beendet ({process}) und hat sich nicht geschlossen.\nWarte, bis es beendet "
     "ist, oder beende es selbst, und starte Trovalex Desktop dann erneut.",
     "Die Sperre „{path}“ konnte nicht angelegt werden: {detail}.\nStarte Trovalex Desktop erneut; passiert "
     "das wieder, prüfe diesen Ordner.",
     "Prozess {pid}", "Prozess unbekannt", "Zum Beenden: {kill}"},
    {"es", "Trovalex Desktop no se pudo iniciar",
     "La carpeta «{path}» está donde Trovalex Desktop coloca el bloqueo de su carpeta de datos, y no está "
     "vacía.\nMuévela a otro lugar (o bórrala si no contiene nada que necesites) y vuelve a iniciar Trovalex "
     "Desktop.",
     "«{path}» pertenece al usuario «{owner}»: probablemente Trovalex Desktop se inició con sudo sobre tu "
     "carpeta de datos.\nCiérralo si sigue abierto, recupera la carpeta y vuelve a iniciar Trovalex "
     "Desktop:\nsudo chown -R {user} {folder_sh}",
     "Trovalex Desktop no puede crear su bloqueo en la carpeta «{folder}»: {detail}.\nComprueba que la "
     "carpeta "
     "existe, que puedes escribir en ella y que el disco no está lleno ni es de solo lectura, y vuelve a "
     "iniciar Trovalex Desktop.",
     "Trovalex Desktop ya está abierto ({process}), pero no responde.\nEspera un momento y vuelve a "
     "iniciarlo; "
     "si sigue sin responder, ciérralo y vuelve a iniciar Trovalex Desktop.",
     "Trovalex Desktop todavía se está cerrando ({process}) y no ha terminado.\nEspera a que termine, o "
     "detenlo, y vuelve a iniciar Trovalex Desktop.",
     "No se pudo tomar el bloqueo «{path}»: {detail}.\nVuelve a iniciar Trovalex Desktop; si vuelve a "
     "ocurrir, "
     "revisa esta carpeta.",
     "proceso {pid}", "proceso desconocido", "Para detenerlo: {kill}"},
    {"it", "Impossibile avviare Trovalex Desktop",
     "La cartella «{path}» si trova dove Trovalex Desktop crea il blocco della sua cartella dati, e non è "
     "vuota.\nSpostala altrove (o eliminala se non contiene nulla che ti serve), poi riavvia Trovalex "
     "Desktop.",
     "«{path}» appartiene all'utente «{owner}»: probabilmente Trovalex Desktop è stato avviato con sudo "
     "sulla "
     "tua cartella dati.\nChiudilo se è ancora in esecuzione, poi riprenditi la cartella e riavvia Trovalex "
     "Desktop:\nsudo chown -R {user} {folder_sh}",
     "Trovalex Desktop non riesce a creare il suo blocco nella cartella «{folder}»: {detail}.\nVerifica che "
     "la "
     "cartella esista, che tu possa scriverci e che il disco non sia pieno né in sola lettura, poi riavvia "
     "Trovalex Desktop.",
     "Trovalex Desktop è già aperto ({process}), ma non risponde.\nAttendi un momento e riavvialo; se "
     "continua "
     "a non rispondere, chiudilo e riavvia Trovalex Desktop.",
     "Trovalex Desktop si sta ancora chiudendo ({process}) e non è terminato.\nAttendi che termini, oppure "
     "arrestalo, poi riavvia Trovalex Desktop.",
     "Impossibile ottenere il blocco «{path}»: {detail}.\nRiavvia Trovalex Desktop; se succede di nuovo, "
     "controlla questa cartella.",
     "processo {pid}", "processo sconosciuto", "Per arrestarlo: {kill}"},
    {"ru", "Не удалось запустить Trovalex Desktop",
     "Папка «{path}» находится там, где Trovalex Desktop создаёт блокировку своей папки данных, и она не "
     "пуста.\nПереместите её в другое место (или удалите, если в ней нет ничего нужного), затем снова "
     "запустите Trovalex Desktop.",
     "«{path}» принадлежит пользователю «{owner}»: вероятно, Trovalex Desktop был запущен через sudo с вашей "
     "папкой данных.\nЗакройте его, если он ещё работает, затем верните себе папку и снова запустите "
     "Trovalex "
     "Desktop:\nsudo chown -R {user} {folder_sh}",
     "Trovalex Desktop не может создать блокировку в папке «{folder}»: {detail}.\nПроверьте, что папка "
     "существует, что у вас есть право записи в неё и что диск не заполнен и не доступен только для чтения, "
     "затем снова запустите Trovalex Desktop.",
     "Trovalex Desktop уже открыт ({process}), но не отвечает.\nПодождите немного и запустите его снова; "
     "если "
     "он так и не отвечает, закройте его и снова запустите Trovalex Desktop.",
     "Trovalex Desktop ещё закрывается ({process}) и не завершился.\nДождитесь его завершения или остановите "
     "его, затем снова запустите Trovalex Desktop.",
     "Не удалось установить блокировку «{path}»: {detail}.\nСнова запустите Trovalex Desktop; если это "
     "повторится, проверьте эту папку.",
     "процесс {pid}", "процесс неизвестен", "Чтобы остановить его: {kill}"},
    {"tr", "Trovalex Desktop başlatılamadı",
     "“{path}” klasörü, Trovalex Desktop'un veri klasörünün kilidini koyduğu yerde duruyor ve boş değil.\nBu "
     "klasörü başka bir yere taşıyın (ya da gerekli bir şey içermiyorsa silin), ardından Trovalex Desktop'u "
     "yeniden başlatın.",
     "“{path}”, “{owner}” kullanıcısına ait: Trovalex Desktop büyük olasılıkla veri klasörünüz üzerinde sudo "
     "ile başlatıldı.\nHâlâ çalışıyorsa kapatın, ardından klasörü geri alın ve Trovalex Desktop'u yeniden "
     "başlatın:\nsudo chown -R {user} {folder_sh}",
     "Trovalex Desktop, “{folder}” klasöründe kilidini oluşturamıyor: {detail}.\nBu klasörün var olduğunu, "
     "içine yazabildiğinizi ve diskin dolu ya da salt okunur olmadığını denetleyin, ardından Trovalex "
     "Desktop'u yeniden başlatın.",
     "Trovalex Desktop zaten açık ({process}), ancak yanıt vermiyor.\nBiraz bekleyip yeniden başlatın; hâlâ "
     "yanıt vermiyorsa kapatın ve Trovalex Desktop'u yeniden başlatın.",
     "Trovalex Desktop hâlâ kapanıyor ({process}) ve sona ermedi.\nSona ermesini bekleyin ya da durdurun, "
     "ardından Trovalex Desktop'u yeniden başlatın.",
     "“{path}” kilidi alınamadı: {detail}.\nTrovalex Desktop'u yeniden başlatın; bu yeniden olursa bu "
     "klasörü "
     "denetleyin.",
     "işlem {pid}", "işlem bilinmiyor", "Durdurmak için: {kill}"},
    {"ja", "Trovalex Desktop を起動できませんでした",
     "Trovalex Desktop がデータフォルダーのロックを置く場所に、空ではないフォルダー「{path}」があります。\n"
     "このフォルダーを別の場所に移動してから（不要なものしか入っていなければ削除してから）、Trovalex Desktop "
     "をもう一度起動してください。",
     "「{path}」はユーザー「{owner}」の所有です。Trovalex Desktop がデータフォルダーに対して sudo "
     "で起動された可能性があります。\nまだ実行中なら閉じてから、次のコマンドでフォルダーを自分の所有に戻し、"
     "Trovalex Desktop をもう一度起動してください:\nsudo chown -R {user} {folder_sh}",
     "Trovalex Desktop はフォルダー「{folder}」にロックを作成できません: {detail}。\n"
     "フォルダーが存在し、書き込みができ、ディスクがいっぱいでも読み取り専用でもないことを確認してから、"
     "Trovalex Desktop をもう一度起動してください。",
     "Trovalex Desktop はすでに開いています（{process}）が、応答がありません。\n"
     "しばらく待ってからもう一度起動してください。それでも応答がない場合は、閉じてから Trovalex Desktop "
     "をもう一度起動してください。",
     "Trovalex Desktop はまだ終了処理中で（{process}）、終了していません。\n"
     "終了するまで待つか停止してから、Trovalex Desktop をもう一度起動してください。",
     "ロック「{path}」を取得できませんでした: {detail}。\nTrovalex Desktop "
     "をもう一度起動してください。再び起きる場合は、このフォルダーを確認してください。",
     "プロセス {pid}", "不明なプロセス", "停止するには: {kill}"},
    {"zh", "Trovalex Desktop 无法启动",
     "Trovalex Desktop 放置数据文件夹锁的位置上有一个非空文件夹“{path}”。\n"
     "请将它移到别处（如果其中没有需要的内容，也可以删除），然后重新启动 Trovalex Desktop。",
     "“{path}”属于用户“{owner}”：Trovalex Desktop 可能曾以 sudo 方式在你的数据文件夹上启动。\n"
     "如果它仍在运行，请先关闭它，然后取回该文件夹的所有权并重新启动 Trovalex Desktop：\n"
     "sudo chown -R {user} {folder_sh}",
     "Trovalex Desktop 无法在文件夹“{folder}”中创建锁：{detail}。\n"
     "请确认该文件夹存在、你有写入权限，且磁盘未满也不是只读，然后重新启动 Trovalex Desktop。",
     "Trovalex Desktop 已经打开（{process}），但没有响应。\n"
     "请稍候再重新启动；如果仍无响应，请关闭它，然后重新启动 Trovalex Desktop。",
     "Trovalex Desktop 仍在关闭中（{process}），尚未退出。\n请等待它退出，或将其停止，然后重新启动 Trovalex "
     "Desktop。",
     "无法获取锁“{path}”：{detail}。\n请重新启动 Trovalex Desktop；如果再次出现，请检查此文件夹。",
     "进程 {pid}", "未知进程", "要停止它：{kill}"},
    {"ar", "تعذّر تشغيل Trovalex Desktop",
     "يوجد المجلد «{path}» في المكان الذي يضع فيه Trovalex Desktop قفل مجلد بياناته، وهو ليس فارغًا.\n"
     "انقله إلى مكان آخر (أو احذفه إن لم يكن فيه ما تحتاجه)، ثم شغّل Trovalex Desktop من جديد.",
     "«{path}» مملوك للمستخدم «{owner}»: ربما شُغّل Trovalex Desktop باستخدام sudo على مجلد بياناتك.\n"
     "أغلقه إن كان لا يزال يعمل، ثم استعد ملكية المجلد وشغّل Trovalex Desktop من جديد:\n"
     "sudo chown -R {user} {folder_sh}",
     "لا يستطيع Trovalex Desktop إنشاء قفله في المجلد «{folder}»: {detail}.\n"
     "تحقّق من وجود هذا المجلد ومن أنك تستطيع الكتابة فيه وأن القرص ليس ممتلئًا ولا للقراءة فقط، ثم شغّل "
     "Trovalex Desktop من جديد.",
     "Trovalex Desktop مفتوح بالفعل ({process})، لكنه لا يستجيب.\n"
     "انتظر قليلًا ثم شغّله من جديد؛ وإن ظل لا يستجيب فأغلقه، ثم شغّل Trovalex Desktop من جديد.",
     "لا يزال Trovalex Desktop قيد الإغلاق ({process}) ولم ينتهِ بعد.\n"
     "انتظر حتى ينتهي أو أوقفه، ثم شغّل Trovalex Desktop من جديد.",
     "تعذّر أخذ القفل «{path}»: {detail}.\nشغّل Trovalex Desktop من جديد؛ وإن تكرر ذلك فافحص هذا المجلد.",
     "العملية {pid}", "عملية غير معروفة", "لإيقافها: {kill}"},
}};

// Looks for an exact, case-sensitive match: "de" finds the German row, while "de-AT" or "DE" does
// not and ends at the fallback. A caller that holds a regional code has to shorten it first. The
// reference points into the constant table, so it stays valid for the life of the program.
const Texts& texts_for(std::string_view language) {
  for (const Texts& texts : kTexts) {
    if (texts.language == language) return texts;
  }
  // An empty or unlisted language gets the first row. The order of the table matters for this line
  // alone: moving another row to the front changes the fallback language.
  return kTexts.front();
}

// `text` with each {name} replaced by its value; unknown names are left as they are.
std::string fill(std::string_view text,
                 const std::array<std::pair<std::string_view, std::string>, 9>& values) {
  std::string out;
  out.reserve(text.size() + 64);
  // One pass from left to right over the template, never over what was inserted: a folder really
  // named "{pid}" is shown under that name. Going byte by byte is fine for UTF-8, since the bytes
  // of a brace do not occur inside a longer character.
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '{') {
      const std::size_t end = text.find('}', at);
      // An opening brace with no closing one after it is ordinary text and is copied below.
      if (end != std::string_view::npos) {
        // For "{pid}" at position 0 the closing brace is at 4, so the name is the 3 characters
        // from position 1, and the scan goes on at 5.
        const std::string_view name = text.substr(at + 1, end - at - 1);
        bool replaced = false;
        // The first entry with the name wins. A caller may give fewer than nine pairs: the rest of
        // the array then has empty names and values, which no named placeholder matches.
        for (const auto& [key, value] : values) {
          if (key == name) {
            out += value;
            replaced = true;
            break;
          }
        }
        if (replaced) {
          at = end + 1;
          continue;
        }
      }
    }
    // For an unknown name this copies just the opening brace and looks again from the next
    // character, so a placeholder further on is still found: with pid 42, "{x{pid}" becomes
    // "{x42".
    out += text[at++];
  }
  return out;
}

}  // namespace

// Makes one shell word of any text by putting it between single quotes, where a POSIX shell gives
// no character but the single quote a meaning: spaces, dollar signs and backslashes stay as they
// are. Empty text gives '' and so still counts as an argument.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
      // escaped quote is added and the quoting is opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Builds the values first, then the body, then the optional stop line. The result holds strings of
// its own, so it does not depend on the refusal or the language text once this returns.
StartRefusalText start_refusal_text(const StartRefusal& refusal, std::string_view language) {
  const Texts& texts = texts_for(language);
  const std::string pid = std::to_string(refusal.pid);
  std::string process;
  // With pid 42 and the program "abc", the English phrase is "process 42, abc". The name is added
  // after fill, so braces in it are not taken for a placeholder. Without a number above zero, the
  // name is left out too.
  if (refusal.pid > 0) {
    process = fill(texts.process, {{{"pid", pid}}});
    if (!refusal.program.empty()) process += ", " + refusal.program;
  } else {
    process = std::string(texts.unknown_process);
  }
  // In a sentence written right to left, a path keeps its own order: it is set apart as left-to-right text.
  const auto in_sentence = [&texts](const std::string& path) {
    // The first mark opens a left-to-right isolate and the second closes it. They must stay a
    // pair, or the rest of the Arabic sentence would be laid out in the path's direction.
    return texts.language == "ar" ? "\u2066" + path + "\u2069" : path;
  };
  // The sentence forms of the path and folder go through in_sentence, but the folder for the shell
  // is quoted from the plain value: the invisible marks would otherwise be copied into the command
  // and name another folder. The number and the kill command are filled in whatever the pid is, so
  // the text that uses them must be guarded by a check of it.
  const std::array<std::pair<std::string_view, std::string>, 9> values = {{
      {"path", in_sentence(refusal.path)},
      {"folder", in_sentence(refusal.folder)},
      {"folder_sh", shell_quoted(refusal.folder)},
      {"owner", refusal.owner},
      {"user", refusal.user},
      {"detail", refusal.detail},
      {"process", process},
      {"pid", pid},
      {"kill", (refusal.pid_of_other_user ? "sudo kill " : "kill ") + pid},
  }};
  // Stays empty if no case below matches, which would leave a heading with nothing under it. A new
  // kind needs a case here, a text in every row and, if a process holds the lock, a place in the
  // condition further down.
  std::string_view body;
  switch (refusal.kind) {
    case StartRefusal::Kind::FolderAtLock:
      body = texts.folder_at_lock;
      break;
    case StartRefusal::Kind::OtherUser:
      body = texts.other_user;
      break;
    case StartRefusal::Kind::NotWritable:
      body = texts.not_writable;
      break;
    case StartRefusal::Kind::NotAnswering:
      body = texts.not_answering;
      break;
    case StartRefusal::Kind::NotEnding:
      body = texts.not_ending;
      break;
    case StartRefusal::Kind::Other:
      // The detail goes in through a small template instead of being the template itself, so
      // braces in a system message are shown and not replaced.
      body = refusal.path.empty() ? std::string_view("{detail}") : texts.other;
      break;
  }
  StartRefusalText out{std::string(texts.heading), fill(body, values)};
  // A process that holds the lock is named with the command that stops it.
  const bool holder_named = refusal.kind == StartRefusal::Kind::OtherUser ||
                            refusal.kind == StartRefusal::Kind::NotAnswering ||
                            refusal.kind == StartRefusal::Kind::NotEnding;
  // The number is checked as well as the kind, because a pid of 0 would give "kill 0", which
  // signals the whole process group of the shell that runs it. With pid 42 held by another user,
  // the English line reads "To stop it: sudo kill 42".
  if (holder_named && refusal.pid > 0) out.body += "\n" + fill(texts.stop, values);
  return out;
}

}  // namespace trovalex
