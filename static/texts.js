// The page's words.

export const notices = {
  busy: '正在转写，请稍候。完成后结果会显示在下方。',
  starterror: '无法开始转写，或转写意外中断。请检查凭证、网络和音频文件后重试。',
  openError: '没有指定音频文件，请先选择一个音频文件。',
  transferError: '转写失败：服务未能识别这段音频，请重新上传。',
  openSuccess: '转写完成。',
  nothingRecognised: '转写完成，但没有识别出任何文字。请确认音频里有清晰的人声后再试。',
  saved: '凭证已保存，之后的转写将使用新凭证。',
  saveFailed: '凭证保存失败：无法写入凭证文件。新凭证仅在本次运行中有效。',
  readFailed: '无法读取转写结果，请重试。',
  copied: '已复制转写结果。',
  copyFailed: '复制失败，请选中文字后手动复制。',
  resultSaveFailed: '保存失败：无法写入所选位置，请换一个文件夹或文件名再试。',
  noBridge: '未连接桌面程序：在普通浏览器中打开时无法保存凭证、选择文件或转写。',
};

// One text per cause a job can end with, each naming what to do about it.
export const causes = {
  missing_credentials: '缺少接口凭证：请在左侧填写 App ID 和密钥并保存，然后重新开始转写。',
  missing_file: '找不到这个音频文件：它可能已被移动、改名或删除。请重新选择文件。',
  prepare_refused: '服务拒绝了转写请求：请检查 App ID 和密钥是否正确，保存后重新开始转写。',
  slice_refused: '服务拒绝了上传的音频：请检查网络连接和凭证后重新开始转写。',
  progress_refused: '服务拒绝了进度查询：请检查 App ID 和密钥后重新开始转写。',
  task_failed: '服务未能转写这段音频：请确认文件是可以播放的 MP3、WAV、FLAC、M4A 或 Opus 音频后重试。',
  result_refused: '服务拒绝了取回转写结果：任务已经完成，但结果没能取回，请重新开始转写。',
  service_unreachable: '无法连接转写服务：请确认服务正在运行、网络可用，然后重新开始转写。',
  stalled: '转写服务长时间没有响应：请检查网络和服务状态，然后重新开始转写。',
  reply_malformed: '转写服务的应答无法识别：请确认连接的是正确的转写服务，或稍后重试。',
  file_unreadable: '无法读取这个音频文件：它可能已被移动、删除或没有读取权限。请重新选择文件。',
  result_too_large: '转写服务返回的结果太大，无法显示。',
  service_too_slow: '转写服务过了一整天仍未完成这个任务：请稍后重新开始转写，或向服务方查询。',
};

export const stages = {
  preparing: '正在登记转写任务…',
  uploading: '正在上传音频',
  merging: '正在合并上传的音频…',
  processing: '服务处理中',
  fetching: '正在取回转写结果…',
};

// The same causes in the few words a history row has room for.
export const causeWords = {
  missing_credentials: '缺少凭证',
  missing_file: '找不到文件',
  prepare_refused: '服务拒绝任务',
  slice_refused: '上传被拒绝',
  progress_refused: '进度查询被拒绝',
  task_failed: '服务未能转写',
  result_refused: '结果未取回',
  service_unreachable: '连接中断',
  stalled: '服务无响应',
  reply_malformed: '应答无法识别',
  file_unreadable: '无法读取文件',
};

export const history = {
  empty: '还没有转写记录。在“转写”里选择音频文件并开始转写，完成后会保存在这里。',
  noMatch: '没有找到包含“{q}”的转写记录。换个词试试，或清空搜索框查看全部记录。',
  choose: '在左侧选择一条记录，查看它的转写文字。',
  running: '转写中…',
  readFailed: '无法读取这条记录，请重试。',
  deleteFailed: '删除失败：正在进行的任务不能删除。',
  resumeFailed: '无法继续这个任务，请重试。',
  resumed: '已重新开始这个任务，完成后会在这里显示。',
  copied: '已复制转写结果。',
  saved: '已保存到 {p}',
  saveFailed: '保存失败：无法写入所选位置。',
  pickedUp: '已恢复 {n} 个未完成的任务',
  setAside: '转写记录文件已损坏，已移到 {p}，并新建了记录文件。',
  readOnly: '转写记录文件来自更新版本的程序，只能查看，本次运行的任务不会保存。',
};

export const drop = {
  several: '一次只能拖入一个文件，请只拖入一个音频文件。',
  folder: '不能拖入文件夹，请拖入一个音频文件。',
  // The desktop engine shows the page no dropped files at all, so most
  // refusals cannot say more than this.
  other: '只能拖入一个音频文件，不能拖入文件夹、多个文件、链接或文字。',
  zone: '松开鼠标，选择这个音频文件',
};

export const fill = (template, values) => template.replace(/\{(\w)\}/g, (_, key) => values[key]);
