// The back end's calls for a save sent in parts (see store/saveParts.js).

export function SaveLogDataPart(saveId, jobId, records, last) {
  return window.lumaxo.call('App.SaveLogDataPart', saveId, jobId, records, last)
}

export function SaveAllLogDataPart(saveId, jobs, last) {
  return window.lumaxo.call('App.SaveAllLogDataPart', saveId, jobs, last)
}
